// Speeds every second, download then upload. One poll at a time: a tick while the last pair is
// still pending is skipped, so a slow host never piles up calls.
import type { Ref } from 'vue';
import { getDownloadSpeed, getUploadSpeed, hostErrorText } from '@/host';
import { formatSpeed } from './formatSpeed';

export const SPEED_POLL_MS = 1000;

export function useSpeedPoll(download: Ref<string>, upload: Ref<string>) {
  let timer: ReturnType<typeof setInterval> | null = null;
  let pending = false;

  async function poll(): Promise<void> {
    if (pending) return;
    pending = true;
    try {
      const down = await getDownloadSpeed();
      const up = await getUploadSpeed();
      download.value = formatSpeed(down);
      upload.value = formatSpeed(up);
    } catch (err) {
      console.warn('speed poll failed:', hostErrorText(err));
    } finally {
      pending = false;
    }
  }

  function start(): void {
    timer ??= setInterval(() => void poll(), SPEED_POLL_MS);
  }

  function stop(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  return { start, stop, poll };
}
