import { createApp } from 'vue';
import App from './App.vue';
import { i18n } from './i18n';
import { initLocale } from './composables/useLocale';

async function start(): Promise<void> {
  await initLocale();
  createApp(App).use(i18n).mount('#app');
}

void start();
