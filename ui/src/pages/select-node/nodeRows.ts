// The rows of the node page: the two automatic entries, then the starred locations, then the
// rest, each in list order. Nothing is sorted.
import { NodeSelectionType, type ServerLocation } from '@/api/types';
import { firstWithSmallest, lowestDelayLocation } from '@/stores/locationPicks';

export interface NodeRowEntry extends ServerLocation {
  fixed?: boolean;
  icon?: 'bolt' | 'pin';
}

export interface FixedLabels {
  minDelay: string;
  minDistance: string;
}

const hasDistance = (l: ServerLocation) =>
  typeof l.distance === 'number' && Number.isFinite(l.distance);

function fixedEntry(
  from: ServerLocation,
  label: string,
  selectionType: NodeSelectionType,
  icon: 'bolt' | 'pin',
): NodeRowEntry {
  return {
    ...from,
    loc: label,
    group: `${from.loc} - ${from.group}`,
    delay: from.delay ?? null,
    fixed: true,
    selectionType,
    icon,
  };
}

export function nearestLocation(list: readonly ServerLocation[]): ServerLocation | undefined {
  if (list.length === 0 || !list.every(hasDistance)) return undefined;
  return firstWithSmallest(list, (l) => l.distance);
}

export function buildNodeRows(
  list: readonly ServerLocation[],
  labels: FixedLabels,
): NodeRowEntry[] {
  const rows: NodeRowEntry[] = [];
  const fastest = lowestDelayLocation(list);
  if (fastest) rows.push(fixedEntry(fastest, labels.minDelay, NodeSelectionType.MIN_DELAY, 'bolt'));
  const nearest = nearestLocation(list);
  if (nearest)
    rows.push(fixedEntry(nearest, labels.minDistance, NodeSelectionType.MIN_DISTANCE, 'pin'));
  for (const l of list) if (l.is_star) rows.push(l);
  for (const l of list) if (!l.is_star) rows.push(l);
  return rows;
}

/** Whether a row carries the check mark for the current choice. */
export function isChecked(
  row: NodeRowEntry,
  selectionType: NodeSelectionType,
  current: Pick<ServerLocation, 'loc' | 'group'> | undefined,
): boolean {
  if (selectionType === NodeSelectionType.MIN_DELAY)
    return row.fixed === true && row.selectionType === NodeSelectionType.MIN_DELAY;
  if (selectionType === NodeSelectionType.MIN_DISTANCE)
    return row.fixed === true && row.selectionType === NodeSelectionType.MIN_DISTANCE;
  return (
    !row.fixed && current !== undefined && row.loc === current.loc && row.group === current.group
  );
}

export interface NodeSpeedResult {
  ws_url: string;
  avg_rtt_ms: number;
}

export const NODE_SPEED_PREFIX = '[node_speed_event] ';

/** A node result from a "units-event" payload; anything else gives none. */
export function parseSpeedEvent(payload: unknown): NodeSpeedResult | null {
  if (typeof payload !== 'string') return null;
  try {
    const value: unknown = JSON.parse(payload.replace(NODE_SPEED_PREFIX, ''));
    if (typeof value !== 'object' || value === null) return null;
    const r = value as Record<string, unknown>;
    if (typeof r.ws_url !== 'string') return null;
    const rtt = Number(r.avg_rtt_ms);
    return { ws_url: r.ws_url, avg_rtt_ms: Number.isFinite(rtt) ? rtt : 0 };
  } catch {
    return null;
  }
}

/** The measured address of a location: its first node's, none without nodes. */
export function firstNodeUrl(location: ServerLocation): string | undefined {
  const first = Array.isArray(location.node) ? location.node[0] : undefined;
  return typeof first?.url === 'string' ? first.url : undefined;
}

export function speedTestJson(list: readonly ServerLocation[]): string {
  const infos = [];
  for (const l of list) {
    const url = firstNodeUrl(l);
    // A location without nodes is listed but not measured.
    if (url !== undefined) infos.push({ ws_url: url, param: '' });
  }
  return JSON.stringify(infos);
}
