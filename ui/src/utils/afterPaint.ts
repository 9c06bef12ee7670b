// Work that need not be in the first picture (listeners, host commands, requests, timers) runs
// once the browser has drawn it, so a start or a page entry shows its state before that work.
// A hidden window draws no frames: there the work simply runs on the next task, and a window
// whose frames are held back runs it after FALLBACK_MS at the latest (long enough that a busy
// machine's slow first frame is not overtaken).
const FALLBACK_MS = 2000;

export function afterPaint(work: () => void): void {
  let done = false;
  const run = (): void => {
    if (done) return;
    done = true;
    work();
  };
  if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') {
    setTimeout(run, 0);
    return;
  }
  requestAnimationFrame(() => setTimeout(run, 0));
  setTimeout(run, FALLBACK_MS);
}

/** Resolves once the browser has drawn what is on the page now (see afterPaint). */
export function nextPaint(): Promise<void> {
  return new Promise((resolve) => afterPaint(resolve));
}

/** Work for the browser's next quiet moment (at the latest after `timeoutMs`). */
export function whenIdle(work: () => void, timeoutMs = 3000): void {
  if (typeof requestIdleCallback === 'function')
    requestIdleCallback(() => work(), { timeout: timeoutMs });
  else work();
}

/** Work for a quiet moment once the first picture is drawn (at the latest after `timeoutMs`). */
export function whenIdleAfterPaint(work: () => void, timeoutMs = 3000): void {
  afterPaint(() => whenIdle(work, timeoutMs));
}
