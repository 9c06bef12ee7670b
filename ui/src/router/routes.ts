import type { RouteRecordRaw } from 'vue-router';
import AppLayout from '@/layout/AppLayout.vue';
import MainPage from '@/pages/main/MainPage.vue';
import { loadSelectNodePage } from './nodePage';

// Each page is its own chunk, loaded when its route is first entered; the layout and the main
// page, where every start lands, come with the entry bundle so the first frame waits for no
// fetch. `keepAlive` pages are created once and survive navigation away from them.
export const routes: RouteRecordRaw[] = [
  {
    path: '/',
    name: 'layout',
    component: AppLayout,
    redirect: '/main',
    meta: { keepAlive: true },
    children: [
      { path: 'main', name: 'main', component: MainPage, meta: { keepAlive: true } },
      {
        path: 'usage',
        name: 'usage',
        component: () => import('@/pages/usage/UsagePage.vue'),
        meta: { keepAlive: true },
      },
      {
        path: 'setting',
        name: 'setting',
        component: () => import('@/pages/setting/SettingPage.vue'),
        meta: { keepAlive: true },
      },
    ],
  },
  {
    path: '/change-language',
    name: 'change-language',
    component: () => import('@/pages/setting/ChangeLanguagePage.vue'),
  },
  { path: '/select-node', name: 'select-node', component: loadSelectNodePage },
  {
    path: '/userinfo',
    name: 'userinfo',
    component: () => import('@/pages/account/UserInfoPage.vue'),
  },
  {
    path: '/change-password',
    name: 'changePassword',
    component: () => import('@/pages/account/ChangePasswordPage.vue'),
  },
  {
    path: '/reset-password',
    name: 'resetPassword',
    component: () => import('@/pages/account/ResetPasswordPage.vue'),
  },
  { path: '/login', name: 'login', component: () => import('@/pages/auth/LoginPage.vue') },
  { path: '/register', name: 'register', component: () => import('@/pages/auth/RegisterPage.vue') },
  {
    path: '/invite-code',
    name: 'invite-code',
    component: () => import('@/pages/auth/InviteCodePage.vue'),
  },
  {
    path: '/invite-friend',
    name: 'invite-friend',
    component: () => import('@/pages/invite/InviteFriendPage.vue'),
  },
  {
    path: '/work-order/list',
    name: 'work-order-list',
    component: () => import('@/pages/workOrder/WorkOrderListPage.vue'),
    meta: { keepAlive: true },
  },
  {
    path: '/work-order/new',
    name: 'work-order-new',
    component: () => import('@/pages/workOrder/WorkOrderNewPage.vue'),
  },
  {
    path: '/work-order/detail/:id',
    name: 'work-order-detail',
    component: () => import('@/pages/workOrder/WorkOrderDetailPage.vue'),
  },
  {
    path: '/proxy-rule/list',
    name: 'proxy-rule-list',
    component: () => import('@/pages/proxy-rule/ProxyRuleListPage.vue'),
  },
  {
    path: '/proxy-rule/detail/:id',
    name: 'proxy-rule-detail',
    component: () => import('@/pages/proxy-rule/ProxyRuleDetailPage.vue'),
  },
  {
    path: '/proxy-rule/help',
    name: 'proxy-rule-help',
    component: () => import('@/pages/proxy-rule/ProxyRuleHelpPage.vue'),
  },
  // The desktop window opens the page as /index.html; a signed-in start lands on the main page.
  { path: '/index.html', redirect: '/main' },
];

declare module 'vue-router' {
  interface RouteMeta {
    keepAlive?: boolean;
  }
}
