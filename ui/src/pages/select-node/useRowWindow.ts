// Only the rows in and near the visible part of a long list are made: with hundreds of locations
// the page is drawn as fast as with a dozen. Rows have fixed heights, so every row's place is
// known without measuring it. The first picture holds only the rows the window can show; the
// rows beyond its edges follow a few at a time in quiet moments once it is drawn (all at once
// with the first scroll).
import { computed, onBeforeUnmount, onMounted, ref, type Ref } from 'vue';
import { whenIdle, whenIdleAfterPaint } from '@/utils/afterPaint';

/** Rows drawn beyond each edge of the visible part, so a scroll never shows a gap. */
export const OVERSCAN_PX = 600;
/** How far each quiet moment after the first picture widens it: a few rows, never a long frame. */
export const OVERSCAN_STEP_PX = 120;
/** Assumed height of a list not yet measured where the window has no size either. */
export const UNMEASURED_VIEWPORT_PX = 800;

/** The list is never taller than the window: its height before the list is measured. */
function firstViewport(): number {
  return typeof window !== 'undefined' && window.innerHeight > 0
    ? window.innerHeight
    : UNMEASURED_VIEWPORT_PX;
}

export interface RowWindow {
  /** The first and one past the last index drawn. */
  start: number;
  end: number;
}

/** Top offsets of every row and the total height, from the rows' heights and the gap between them. */
export function rowOffsets(
  heights: readonly number[],
  gap: number,
): { tops: number[]; total: number } {
  const tops: number[] = new Array<number>(heights.length);
  let y = 0;
  heights.forEach((h, i) => {
    tops[i] = y;
    y += h + (i < heights.length - 1 ? gap : 0);
  });
  return { tops, total: y };
}

/** The rows meeting [from, to) of the list's height. */
export function rowWindow(
  tops: readonly number[],
  heights: readonly number[],
  from: number,
  to: number,
): RowWindow {
  // The first row whose bottom is below `from`.
  let lo = 0;
  let hi = tops.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((tops[mid] ?? 0) + (heights[mid] ?? 0) <= from) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < tops.length && (tops[end] ?? 0) < to) end += 1;
  return { start: lo, end };
}

export function useRowWindow(
  scroller: Ref<HTMLElement | null>,
  heights: Ref<readonly number[]>,
  gap: number,
) {
  const scrollTop = ref(0);
  const viewport = ref(0);
  const overscan = ref(0);
  const layout = computed(() => rowOffsets(heights.value, gap));
  // The same window again is the same object: a measurement that changes no row redraws nothing.
  // Nor does one that only ends the window sooner (the list's first measurement is the window's
  // height less the page's header): rows drawn past the end are harmless, and dropping one there
  // would draw the list a second time inside its first frame.
  const range = computed<RowWindow>((previous) => {
    const height = viewport.value > 0 ? viewport.value : firstViewport();
    const next = rowWindow(
      layout.value.tops,
      heights.value,
      scrollTop.value - overscan.value,
      scrollTop.value + height + overscan.value,
    );
    if (!previous || previous.start !== next.start || previous.end > heights.value.length)
      return next;
    return previous.end >= next.end ? previous : next;
  });
  const widen = (): void => {
    overscan.value = OVERSCAN_PX;
  };
  const widenStep = (): void => {
    overscan.value = Math.min(OVERSCAN_PX, overscan.value + OVERSCAN_STEP_PX);
    if (overscan.value < OVERSCAN_PX) whenIdle(widenStep);
  };

  let frame = 0;
  const measure = (): void => {
    frame = 0;
    const el = scroller.value;
    if (!el) return;
    scrollTop.value = el.scrollTop;
    viewport.value = el.clientHeight;
  };
  const onScroll = (): void => {
    widen();
    if (frame === 0) frame = requestAnimationFrame(measure);
  };
  let resize: ResizeObserver | null = null;

  onMounted(() => {
    const el = scroller.value;
    if (!el) return;
    el.addEventListener('scroll', onScroll, { passive: true });
    if (typeof ResizeObserver === 'function') {
      // The first observation comes once the list is laid out in its first frame: measuring here
      // would force that layout in the middle of the mount, and again after the rows change.
      resize = new ResizeObserver(() => measure());
      resize.observe(el);
    } else {
      measure();
    }
    whenIdleAfterPaint(widenStep);
  });
  onBeforeUnmount(() => {
    scroller.value?.removeEventListener('scroll', onScroll);
    resize?.disconnect();
    if (frame !== 0) cancelAnimationFrame(frame);
  });

  return {
    range,
    tops: computed(() => layout.value.tops),
    total: computed(() => layout.value.total),
  };
}
