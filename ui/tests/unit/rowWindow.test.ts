import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, ref } from 'vue';
import {
  OVERSCAN_PX,
  OVERSCAN_STEP_PX,
  rowOffsets,
  rowWindow,
  useRowWindow,
} from '@/pages/select-node/useRowWindow';

const ROW = 56;
const GAP = 1;

describe('row window', () => {
  it.each([
    // [rows, from, to, start, end]
    [10, 0, 0, 0, 0],
    [10, 0, 1, 0, 1],
    [10, 0, 57, 0, 1],
    [10, 0, 58, 0, 2],
    [10, 55, 114, 0, 2],
    [10, 56, 114, 1, 2],
    [10, 57, 114, 1, 2],
    [10, 57, 115, 1, 3],
    [10, -600, 10_000, 0, 10],
    [0, 0, 800, 0, 0],
  ])('%i rows, [%i, %i) → rows %i to %i', (count, from, to, start, end) => {
    const heights = Array<number>(count).fill(ROW);
    const { tops, total } = rowOffsets(heights, GAP);
    expect(total).toBe(count === 0 ? 0 : count * ROW + (count - 1) * GAP);
    expect(rowWindow(tops, heights, from, to)).toEqual({ start, end });
  });
});

describe('useRowWindow', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  function mountList(count: number) {
    let renders = 0;
    const win: { range?: ReturnType<typeof useRowWindow>['range'] } = {};
    const List = defineComponent({
      setup() {
        const el = ref<HTMLElement | null>(null);
        win.range = useRowWindow(el, ref(Array<number>(count).fill(ROW)), GAP).range;
        return () => {
          renders += 1;
          return h('div', { ref: el }, `${win.range!.value.start}-${win.range!.value.end}`);
        };
      },
    });
    const wrapper = mount(List, { attachTo: document.body });
    return { wrapper, range: () => ({ ...win.range!.value }), renders: () => renders };
  }

  it('first holds the rows the window shows, then those beyond its edge, a few at a time, once drawn', async () => {
    // Each quiet moment its own turn, as in the browser.
    vi.stubGlobal('requestIdleCallback', (work: () => void) => setTimeout(work, 0));
    const { wrapper, range, renders } = mountList(300);
    const visible = Math.ceil(window.innerHeight / (ROW + GAP));
    expect(range()).toEqual({ start: 0, end: visible });
    expect(renders()).toBe(1);
    await vi.runAllTimersAsync();
    expect(range()).toEqual({
      start: 0,
      end: Math.ceil((window.innerHeight + OVERSCAN_PX) / (ROW + GAP)),
    });
    expect(renders()).toBe(1 + Math.ceil(OVERSCAN_PX / OVERSCAN_STEP_PX));
    wrapper.unmount();
  });

  it('a scroll before that widens the window at once', () => {
    const { wrapper, range } = mountList(300);
    (wrapper.element as HTMLElement).dispatchEvent(new Event('scroll'));
    expect(range().end).toBe(Math.ceil((window.innerHeight + OVERSCAN_PX) / (ROW + GAP)));
    wrapper.unmount();
  });

  it('a first measurement shorter than the window keeps the rows drawn; a scroll moves them', async () => {
    // The list is the window less the page's header.
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(window.innerHeight - 56);
    const scrollTop = vi.spyOn(HTMLElement.prototype, 'scrollTop', 'get').mockReturnValue(0);
    const { wrapper, range, renders } = mountList(300);
    const visible = Math.ceil(window.innerHeight / (ROW + GAP));
    expect(range()).toEqual({ start: 0, end: visible });
    expect(renders()).toBe(1);
    scrollTop.mockReturnValue(100 * (ROW + GAP));
    (wrapper.element as HTMLElement).dispatchEvent(new Event('scroll'));
    await vi.advanceTimersByTimeAsync(20);
    const from = 100 * (ROW + GAP) - OVERSCAN_PX;
    expect(range().start).toBe(Math.floor(from / (ROW + GAP)));
    expect(range().end).toBe(
      Math.ceil((100 * (ROW + GAP) + window.innerHeight - 56 + OVERSCAN_PX) / (ROW + GAP)),
    );
    wrapper.unmount();
  });
});
