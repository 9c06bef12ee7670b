import { fileURLToPath, URL } from 'node:url';
import vue from '@vitejs/plugin-vue';
import { defineConfig, loadEnv } from 'vite';
import { precompiledMessages } from './vite-plugins/precompiledMessages';

// Qt 6.4's web engine is Chromium 102: scripts and CSS are lowered to what it runs.
const engineTarget = 'chrome102';

export default defineConfig(({ command, mode }) => {
  const env = loadEnv(mode, fileURLToPath(new URL('./config', import.meta.url)), 'OSTRAND_');
  const apiHosts = (env.OSTRAND_API_HOSTS ?? '')
    .split(',')
    .map((h) => h.trim())
    .filter((h) => h.length > 0);
  return {
    base: '/',
    envDir: 'config',
    plugins: [vue(), precompiledMessages()],
    resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
    define: {
      __BUILTIN_API_HOSTS__: JSON.stringify(apiHosts),
      __REQUEST_TIMEOUT_MS__: JSON.stringify(Number(env.OSTRAND_REQUEST_TIMEOUT_MS ?? 20000)),
      __UPLOAD_TIMEOUT_MS__: JSON.stringify(Number(env.OSTRAND_UPLOAD_TIMEOUT_MS ?? 120000)),
      __DOWNLOAD_PAGE_URL__: JSON.stringify(env.OSTRAND_DOWNLOAD_PAGE_URL ?? ''),
      // Messages are formatted without eval (JIT to functions); legacy API and devtools off. A
      // build carries its catalogues compiled (vite-plugins/precompiledMessages.ts) and no
      // compiler; the development server and the unit tests compile the texts at run time.
      __VUE_I18N_FULL_INSTALL__: 'false',
      __VUE_I18N_LEGACY_API__: 'false',
      __INTLIFY_PROD_DEVTOOLS__: 'false',
      __INTLIFY_JIT_COMPILATION__: 'true',
      __INTLIFY_DROP_MESSAGE_COMPILER__: JSON.stringify(command === 'build'),
      // Every component is written with <script setup>: the options API is left out of the bundle.
      __VUE_OPTIONS_API__: 'false',
      __VUE_PROD_DEVTOOLS__: 'false',
      __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    },
    build: {
      target: engineTarget,
      cssTarget: engineTarget,
      sourcemap: false,
      modulePreload: { polyfill: false },
      chunkSizeWarningLimit: 400,
    },
    test: {
      environment: 'jsdom',
      include: ['tests/unit/**/*.test.ts'],
      setupFiles: ['tests/unit/setup.ts'],
      restoreMocks: true,
      testTimeout: 20000,
    },
  };
});
