import { defineStore } from 'pinia';
import { ref } from 'vue';
import { t } from '@/i18n';

export interface WorkOrder {
  id: number;
  status?: number;
  statusDetail?: string;
  [key: string]: unknown;
}

export const CLOSED_STATUS = 4;

export const useWorkOrderStore = defineStore('workOrder', () => {
  const workOrderList = ref<WorkOrder[]>([]);
  function setWorkOrderList(list: WorkOrder[]): void {
    workOrderList.value = list;
  }
  function addWorkOrder(order: WorkOrder): void {
    workOrderList.value.unshift(order);
  }
  function updateWorkOrder(id: number | string, order: WorkOrder): void {
    const index = workOrderList.value.findIndex((o) => o.id === Number(id));
    if (index >= 0) workOrderList.value.splice(index, 1, order);
  }
  function closeWorkOrder(id: number | string): void {
    const order = workOrderList.value.find((o) => o.id === Number(id));
    if (!order) return;
    order.status = CLOSED_STATUS;
    order.statusDetail = t('workOrder.closed');
  }
  return { workOrderList, setWorkOrderList, addWorkOrder, updateWorkOrder, closeWorkOrder };
});
