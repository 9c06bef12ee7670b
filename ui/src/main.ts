import { createApp } from 'vue';
import App from './App.vue';
import { initLocale } from './composables/useLocale';
import { i18n } from './i18n';
import { createAppRouter } from './router';
import { createStores } from './stores';
import { hideLoading, showLoading } from './composables/useLoading';
import { showConfirm, showModal } from './composables/useDialog';
import { toast } from './composables/useToast';
import { afterPaint } from './utils/afterPaint';
import './styles.css';

async function start(): Promise<void> {
  // The system language may need a round trip to the host: the application, its router (with
  // the first navigation) and the store container are set up while it is on its way; none of
  // them reads the language before the mount.
  const localeSettled = initLocale();
  const app = createApp(App);
  // The persisted stores the first picture shows are watched for changes once it is drawn.
  let firstPictureDrawn = (): void => {};
  const pinia = createStores(new Promise<void>((resolve) => (firstPictureDrawn = resolve)));
  const router = createAppRouter();
  app.use(pinia).use(router).use(i18n);
  if (import.meta.env.MODE === 'e2e') {
    // The browser tests' build only: reach the stores and router from the test.
    (window as unknown as Record<string, unknown>).__OSTRAND_TEST__ = {
      pinia,
      router,
      toast,
      showModal,
      showConfirm,
      showLoading,
      hideLoading,
    };
  }
  // The locale is settled before anything renders or any store is first used, so the first frame
  // and the language-dependent store defaults are already in the user's language.
  await localeSettled;
  app.mount('#app');
  afterPaint(firstPictureDrawn);
}

void start();
