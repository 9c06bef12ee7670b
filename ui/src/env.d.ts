/// <reference types="vite/client" />

declare const __BUILTIN_API_HOSTS__: string[];
declare const __REQUEST_TIMEOUT_MS__: number;
declare const __UPLOAD_TIMEOUT_MS__: number;
declare const __DOWNLOAD_PAGE_URL__: string;

declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}
