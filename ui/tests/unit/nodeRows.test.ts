import { describe, expect, it } from 'vitest';
import type { ServerLocation } from '@/api/types';
import {
  buildNodeRows,
  isChecked,
  parseSpeedEvent,
  speedTestJson,
} from '@/pages/select-node/nodeRows';

function loc(id: number, extra: Partial<ServerLocation> = {}): ServerLocation {
  return {
    loc_id: id,
    group_id: 1,
    loc: `L${id}`,
    group: 'G',
    node: [{ id, url: `wss://n${id}:443` }],
    ...extra,
  };
}
const labels = { minDelay: 'Min Delay', minDistance: 'Min Distance' };
const describeRows = (list: ServerLocation[]) =>
  buildNodeRows(list, labels).map((r) =>
    r.fixed ? `${r.selectionType}:${r.loc_id}` : String(r.loc_id),
  );

describe('node page rows', () => {
  it.each([
    ['empty list: no rows, no fixed entries', [], []],
    [
      'no non-zero delay: no lowest-delay entry; all distances: nearest',
      [loc(1, { delay: 0, distance: 5 }), loc(2, { distance: 3 })],
      ['min_distance:2', '1', '2'],
    ],
    [
      'smallest non-zero delay, first on a tie; one without distance: no nearest',
      [
        loc(1, { delay: 0, distance: 1 }),
        loc(2, { delay: 40 }),
        loc(3, { delay: 40, distance: 2 }),
      ],
      ['min_delay:2', '1', '2', '3'],
    ],
    [
      'starred listed once, before the rest, each in list order',
      [loc(1), loc(2, { is_star: true }), loc(3), loc(4, { is_star: true })],
      ['2', '4', '1', '3'],
    ],
    [
      'nearest first on a tie',
      [loc(1, { distance: 9 }), loc(2, { distance: 4 }), loc(3, { distance: 4 })],
      ['min_distance:2', '1', '2', '3'],
    ],
  ])('%s', (_name, list, expected) => {
    expect(describeRows(list)).toEqual(expected);
  });

  it('a fixed entry carries its label, the location and its delay', () => {
    const [fixed] = buildNodeRows([loc(1, { delay: 12.5, loc: 'Tokyo', group: 'Std' })], labels);
    expect(fixed).toMatchObject({
      loc: 'Min Delay',
      group: 'Tokyo - Std',
      delay: 12.5,
      loc_id: 1,
      group_id: 1,
      icon: 'bolt',
    });
  });

  it('check marks: the automatic entry alone, or the rows equal to the current location', () => {
    const list = [loc(1, { delay: 5, distance: 1 }), loc(2, { delay: 9, distance: 2 })];
    const rows = buildNodeRows(list, labels);
    const marks = (type: 'normal' | 'min_delay' | 'min_distance', current?: ServerLocation) =>
      rows.map((r) => isChecked(r, type, current));
    expect(marks('min_delay', list[0])).toEqual([true, false, false, false]);
    expect(marks('min_distance', list[0])).toEqual([false, true, false, false]);
    expect(marks('normal', list[1])).toEqual([false, false, false, true]);
    expect(marks('normal', undefined)).toEqual([false, false, false, false]);
  });
});

describe('node test input and results', () => {
  it('measures each location with nodes once, by its first node; one without nodes is skipped', () => {
    const list = [
      loc(1),
      loc(2, { node: [] }),
      loc(3, {
        node: [
          { id: 1, url: 'a' },
          { id: 2, url: 'b' },
        ],
      }),
    ];
    expect(JSON.parse(speedTestJson(list))).toEqual([
      { ws_url: 'wss://n1:443', param: '' },
      { ws_url: 'a', param: '' },
    ]);
  });

  it.each([
    [
      '[node_speed_event] {"ws_url":"wss://n1:443","avg_rtt_ms":12.3456}',
      { ws_url: 'wss://n1:443', avg_rtt_ms: 12.3456 },
    ],
    [
      '[node_speed_event] {"ws_url":"wss://n1:443","avg_rtt_ms":0,"error":"timeout"}',
      { ws_url: 'wss://n1:443', avg_rtt_ms: 0 },
    ],
    ['[units_debug] {"ws_url":"wss://n1:443"}', null],
    ['[units_error] probe failed', null],
    ['[node_speed_event] not json', null],
    ['[node_speed_event] [1,2]', null],
  ])('%s', (payload, expected) => {
    expect(parseSpeedEvent(payload)).toEqual(expected);
  });
});
