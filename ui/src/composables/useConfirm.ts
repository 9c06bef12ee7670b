import { shallowRef } from 'vue';
import { t } from '@/i18n';

export interface ConfirmOptions {
  title: string;
  content?: string;
  okText?: string;
  cancelText?: string;
  okColor?: string;
  cancelColor?: string;
  onOk?: () => void;
  onCancel?: () => void;
}

export interface OpenConfirm extends ConfirmOptions {
  id: number;
  okText: string;
  okColor: string;
  cancelColor: string;
}

export const currentConfirm = shallowRef<OpenConfirm | null>(null);
let nextId = 1;

export function showConfirm(options: ConfirmOptions): number {
  const id = nextId++;
  currentConfirm.value = {
    ...options,
    id,
    okText: options.okText ?? t('common.ok'),
    okColor: options.okColor ?? '#0094FF',
    cancelColor: options.cancelColor ?? '#667eea',
  };
  return id;
}

export function closeConfirm(): void {
  currentConfirm.value = null;
}

export function useConfirm() {
  return { currentConfirm, showConfirm, closeConfirm };
}
