import { shallowRef } from 'vue';
import { t } from '@/i18n';

export interface ModalOptions {
  title?: string;
  /** Shown as (sanitized) markup. */
  content?: string;
  okText?: string;
  /** The cancel button is shown only with a text. */
  cancelText?: string;
  onOk?: () => void;
  onCancel?: () => void;
  okColor?: string;
  cancelColor?: string;
  /** A click outside the box closes it, as its button does. */
  closeOnOutside?: boolean;
}

export interface OpenModal extends Required<Pick<ModalOptions, 'title' | 'okText'>> {
  id: number;
  content?: string;
  cancelText?: string;
  okColor?: string;
  cancelColor?: string;
  onOk?: () => void;
  onCancel?: () => void;
  closeOnOutside?: boolean;
}

export const currentModal = shallowRef<OpenModal | null>(null);
let nextId = 1;

function open(options: ModalOptions, defaultTitleKey: string): number {
  // Opening a dialog first removes the one that is open.
  const id = nextId++;
  currentModal.value = {
    ...options,
    id,
    title: options.title ?? t(defaultTitleKey),
    okText: options.okText ?? t('common.ok'),
  };
  return id;
}

export function showModal(options: ModalOptions): number {
  return open(options, 'common.tip');
}

export function showVersionModal(options: ModalOptions): number {
  return open(options, 'version.softwareHasNewVersion');
}

export function closeModal(): void {
  currentModal.value = null;
}

export function useModal() {
  return { currentModal, showModal, showVersionModal, closeModal };
}
