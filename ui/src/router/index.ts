import { createRouter, type RouterHistory } from 'vue-router';
import { signInGuard } from './guard';
import { routes } from './routes';
import { createAppHistory } from './webHistory';

export function createAppRouter(history: RouterHistory = createAppHistory('/')) {
  const router = createRouter({ history, routes });
  router.beforeEach(signInGuard);
  return router;
}

export { routes } from './routes';
export { signInGuard, OPEN_ROUTES } from './guard';
