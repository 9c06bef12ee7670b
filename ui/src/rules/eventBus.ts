// In-page channels through which pages steer the main page. Every listener of a channel hears
// every message on it and acts only on the text it expects.
import mitt from 'mitt';
import { getCurrentInstance, onBeforeUnmount } from 'vue';

export const EVENT_BUS_KEYS = {
  RULE_LIST: 'ruleList',
  STOP_PROXY: 'stopProxy',
  LOGOUT: 'logout',
  CHANGE_NODE: 'changeNode',
  CHANGE_PROTOCOL: 'changeProtocol',
} as const;
export type EventBusKey = keyof typeof EVENT_BUS_KEYS;
export type EventBusChannel = (typeof EVENT_BUS_KEYS)[EventBusKey];

/** The message each channel carries. */
export const EVENT_BUS_MESSAGES: Record<EventBusChannel, string> = {
  ruleList: 'resetRuleList',
  stopProxy: 'stopProxy',
  logout: 'logout',
  changeNode: 'changeNode',
  changeProtocol: 'changeProtocol',
};

type Events = Record<EventBusChannel, string>;
const bus = mitt<Events>();

export function emitBus(
  channel: EventBusChannel,
  message: string = EVENT_BUS_MESSAGES[channel],
): void {
  bus.emit(channel, message);
}

/** Subscribes; the returned function removes the listener. */
export function onBus(channel: EventBusChannel, listener: (message: string) => void): () => void {
  bus.on(channel, listener);
  return () => bus.off(channel, listener);
}

/** Subscribes for as long as the calling component lives. */
export function useBusListener(
  channel: EventBusChannel,
  listener: (message: string) => void,
): () => void {
  const off = onBus(channel, listener);
  if (getCurrentInstance()) onBeforeUnmount(off);
  return off;
}

if (import.meta.env.MODE === 'e2e') {
  // The browser tests' build only: send on the channels as another page would.
  (window as unknown as Record<string, unknown>).__OSTRAND_BUS__ = { emitBus };
}
