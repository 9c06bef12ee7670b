// The page's dialogs: the modal (service texts, update offers, connect failures) and the confirm
// box (a question with its own look, above the modal). One of each kind is open at most: opening
// a dialog first removes the open one of its kind.
import { computed, shallowRef } from 'vue';
import { t } from '@/i18n';

export type DialogKind = 'modal' | 'confirm';

interface DialogButtons {
  okText?: string;
  /** The cancel button is shown only with a text. */
  cancelText?: string;
  okColor?: string;
  cancelColor?: string;
  onOk?: () => void;
  onCancel?: () => void;
}

export interface ModalOptions extends DialogButtons {
  title?: string;
  /** Shown as (sanitized) markup. */
  content?: string;
  /** A click outside the box closes it, as its button does. */
  closeOnOutside?: boolean;
}

export interface ConfirmOptions extends DialogButtons {
  title: string;
  /** Shown as text. */
  content?: string;
}

export interface OpenDialog extends DialogButtons {
  id: number;
  kind: DialogKind;
  title: string;
  content?: string;
  okText: string;
  closeOnOutside?: boolean;
}

const open = shallowRef<Record<DialogKind, OpenDialog | null>>({ modal: null, confirm: null });
let nextId = 1;

export const currentModal = computed(() => open.value.modal);
export const currentConfirm = computed(() => open.value.confirm);

function show(kind: DialogKind, dialog: Omit<OpenDialog, 'id' | 'kind'>): number {
  const id = nextId++;
  open.value = { ...open.value, [kind]: { ...dialog, id, kind } };
  return id;
}

function modal(options: ModalOptions, defaultTitleKey: string): number {
  return show('modal', {
    ...options,
    title: options.title ?? t(defaultTitleKey),
    okText: options.okText ?? t('common.ok'),
  });
}

export function showModal(options: ModalOptions): number {
  return modal(options, 'common.tip');
}

export function showVersionModal(options: ModalOptions): number {
  return modal(options, 'version.softwareHasNewVersion');
}

/** A click on its dark layer always removes the box, without a callback. */
export function showConfirm(options: ConfirmOptions): number {
  return show('confirm', {
    ...options,
    okText: options.okText ?? t('common.ok'),
    okColor: options.okColor ?? '#0094FF',
    cancelColor: options.cancelColor ?? '#667eea',
    closeOnOutside: true,
  });
}

export function closeDialog(kind: DialogKind): void {
  if (open.value[kind] !== null) open.value = { ...open.value, [kind]: null };
}

export function closeModal(): void {
  closeDialog('modal');
}

export function closeConfirm(): void {
  closeDialog('confirm');
}
