import { createRouter, createWebHistory, type RouterHistory } from 'vue-router';
import { signInGuard } from './guard';
import { routes } from './routes';

export function createAppRouter(history: RouterHistory = createWebHistory('/')) {
  const router = createRouter({ history, routes });
  router.beforeEach(signInGuard);
  return router;
}

export { routes } from './routes';
export { signInGuard, OPEN_ROUTES } from './guard';
