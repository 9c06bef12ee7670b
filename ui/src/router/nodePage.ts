// The node page's code, loaded by its route. The main page's node row leads there, so the main
// page also fetches it ahead once its first picture is drawn: the node page then opens without
// waiting for its chunk.
export const loadSelectNodePage = () => import('@/pages/select-node/SelectNodePage.vue');
