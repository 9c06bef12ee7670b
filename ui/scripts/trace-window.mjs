// Main-thread time of a window of a Chromium trace, by the kinds the DevTools performance panel's
// summary shows (scripting, rendering, painting, loading, other). As the panel does, only the
// events it knows are counted: each counts its self time (its duration less that of the known
// events nested in it), and an event it does not know is part of its parent's time. A style or
// layout forced from script is rendering, not scripting; the task around everything is other.

/** What the benchmarks record: the panel's own categories, without the sampling profiler. */
export const TRACE_CATEGORIES = [
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'disabled-by-default-devtools.timeline.frame',
  'blink.user_timing',
  'loading',
  'v8',
  'v8.execute',
];

const KINDS = {
  scripting: [
    'EventDispatch',
    'TimerInstall',
    'TimerRemove',
    'TimerFire',
    'XHRReadyStateChange',
    'XHRLoad',
    'CompileScript',
    'v8.compile',
    'CacheScript',
    'CompileCode',
    'OptimizeCode',
    'EvaluateScript',
    'CacheModule',
    'CompileModule',
    'v8.compileModule',
    'EvaluateModule',
    'v8.evaluateModule',
    'StreamingCompileScript',
    'StreamingCompileScriptParsing',
    'v8.parseOnBackground',
    'BackgroundDeserialize',
    'FinalizeDeserialization',
    'v8.produceCache',
    'v8.produceModuleCache',
    'FunctionCall',
    'GCEvent',
    'MajorGC',
    'MinorGC',
    'CppGCSweep',
    'BlinkGC.AtomicPhase',
    'JSFrame',
    'JSSample',
    'ProfileCall',
    'RequestAnimationFrame',
    'CancelAnimationFrame',
    'FireAnimationFrame',
    'RequestIdleCallback',
    'CancelIdleCallback',
    'FireIdleCallback',
    'RunMicrotasks',
    'V8.Execute',
    'ConsoleTime',
    'TimeStamp',
    'EmbedderCallback',
    'SchedulePostTaskCallback',
    'RunPostTaskCallback',
    'AbortPostTaskCallback',
    'WebSocketCreate',
    'WebSocketSendHandshakeRequest',
    'WebSocketReceiveHandshakeResponse',
    'WebSocketDestroy',
    'WebSocketSend',
    'WebSocketReceive',
  ],
  rendering: [
    'Animation',
    'RequestMainThreadFrame',
    'BeginFrame',
    'BeginMainThreadFrame',
    'DrawFrame',
    'HitTest',
    'ScheduleStyleRecalculation',
    'UpdateLayoutTree',
    'RecalculateStyles',
    'InvalidateLayout',
    'Layerize',
    'Layout',
    'UpdateLayerTree',
    'PrePaint',
    'ScrollLayer',
    'ComputeIntersections',
    'IntersectionObserverController::computeIntersections',
    'UpdateLayer',
    'LayoutShift',
  ],
  painting: [
    'PaintSetup',
    'PaintImage',
    'Paint',
    'RasterTask',
    'Commit',
    'CompositeLayers',
    'DecodeImage',
    'Decode Image',
    'ResizeImage',
    'DrawLazyPixelRef',
    'DecodeLazyPixelRef',
  ],
  loading: [
    'ParseHTML',
    'ParseAuthorStyleSheet',
    'ResourceWillSendRequest',
    'ResourceSendRequest',
    'ResourceReceiveResponse',
    'ResourceReceivedData',
    'ResourceFinish',
    'ResourceChangePriority',
  ],
  other: ['RunTask', 'Program'],
};
const KIND_OF = new Map(
  Object.entries(KINDS).flatMap(([kind, names]) => names.map((n) => [n, kind])),
);
export const KIND_NAMES = Object.keys(KINDS);

/** The trace's events, from the buffer `browser.stopTracing()` gives. */
export function traceEvents(buffer) {
  const parsed = JSON.parse(buffer.toString('utf8'));
  return Array.isArray(parsed) ? parsed : parsed.traceEvents;
}

/** The thread a `performance.mark(name)` of the page was made on, and the mark's time (µs). */
export function findMark(events, name) {
  const mark = events.filter((e) => e.name === name && e.cat?.includes('blink.user_timing')).at(-1);
  if (mark === undefined) throw new Error(`no mark ${name} in the trace`);
  return { pid: mark.pid, tid: mark.tid, ts: mark.ts };
}

/**
 * The thread's known duration events, as [start, end, name, args, thread time] in µs, B/E pairs
 * joined.
 */
function threadSlices(events, pid, tid) {
  const slices = [];
  const open = [];
  for (const e of events) {
    if (e.pid !== pid || e.tid !== tid) continue;
    if (e.ph === 'X' && typeof e.dur === 'number')
      slices.push([e.ts, e.ts + e.dur, e.name, e.args, e.tdur ?? e.dur]);
    else if (e.ph === 'B') open.push(e);
    else if (e.ph === 'E') {
      const b = open.pop();
      if (b !== undefined)
        slices.push([b.ts, e.ts, b.name, b.args, (e.tts ?? e.ts) - (b.tts ?? b.ts)]);
    }
  }
  return slices.filter((s) => KIND_OF.has(s[2])).sort((a, b) => a[0] - b[0] || b[1] - a[1]);
}

const overlap = (s, from, to) => Math.max(0, Math.min(s[1], to) - Math.max(s[0], from));
/** The thread time of the part of an event inside the window, in proportion to its duration. */
const threadOverlap = (s, from, to) =>
  s[1] > s[0] ? (s[4] * overlap(s, from, to)) / (s[1] - s[0]) : 0;

/**
 * Main-thread milliseconds of [from, to] (µs) on the thread, by kind, as the panel counts them
 * (the events' durations); `scriptingCpu` is the scripting in the thread's own CPU time, which a
 * busy machine's preemption does not stretch. `top` lists the largest self times by event name
 * (a function call with its function's name) for a closer look.
 */
export function windowTime(events, { pid, tid }, from, to) {
  const slices = threadSlices(events, pid, tid).filter((s) => s[1] > from && s[0] < to);
  const self = slices.map((s) => overlap(s, from, to));
  const selfCpu = slices.map((s) => threadOverlap(s, from, to));
  const stack = [];
  slices.forEach((s, i) => {
    while (stack.length > 0 && slices[stack.at(-1)][1] <= s[0]) stack.pop();
    if (stack.length > 0) {
      self[stack.at(-1)] -= overlap(s, from, to);
      selfCpu[stack.at(-1)] -= threadOverlap(s, from, to);
    }
    stack.push(i);
  });
  const byKind = Object.fromEntries(KIND_NAMES.map((k) => [k, 0]));
  const byName = new Map();
  let scriptingCpu = 0;
  slices.forEach((s, i) => {
    const ms = self[i] / 1000;
    byKind[KIND_OF.get(s[2])] += ms;
    if (KIND_OF.get(s[2]) === 'scripting') scriptingCpu += selfCpu[i] / 1000;
    const fn = s[3]?.data?.functionName;
    const label = fn ? `${s[2]} ${fn}` : s[2];
    byName.set(label, (byName.get(label) ?? 0) + ms);
  });
  const total = Object.values(byKind).reduce((a, b) => a + b, 0);
  const top = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 8);
  return { ...byKind, total, scriptingCpu, top };
}

/** Start (µs) of the top-level task on the thread in which an event named `name` matching `match` was made. */
export function taskStartOf(events, { pid, tid }, name, match) {
  const event = events.find((e) => e.pid === pid && e.tid === tid && e.name === name && match(e));
  if (event === undefined) return null;
  const task = threadSlices(events, pid, tid).find(
    (s) => s[2] === 'RunTask' && s[0] <= event.ts && s[1] >= event.ts,
  );
  return task?.[0] ?? event.ts;
}

/** Recorded as well for a closer look at the script: the sampling profiler. */
export const PROFILER_CATEGORY = 'disabled-by-default-v8.cpu_profiler';

/**
 * The sampled functions with the most self time (ms) in [from, to] (µs) of the profile recorded
 * on the thread's process, idle and garbage collection left out.
 */
export function windowSamples(events, { pid, tid }, from, to, count = 12) {
  const nodes = new Map();
  const self = new Map();
  for (const start of events.filter(
    (e) => e.pid === pid && e.tid === tid && e.name === 'Profile',
  )) {
    let ts = start.args?.data?.startTime ?? start.ts;
    for (const chunk of events.filter(
      (e) => e.name === 'ProfileChunk' && e.pid === pid && e.id === start.id,
    )) {
      const profile = chunk.args?.data?.cpuProfile ?? {};
      for (const n of profile.nodes ?? []) nodes.set(n.id, n);
      const deltas = chunk.args?.data?.timeDeltas ?? [];
      (profile.samples ?? []).forEach((id, i) => {
        const step = deltas[i] ?? 0;
        ts += step;
        if (ts < from || ts > to) return;
        const f = nodes.get(id)?.callFrame;
        if (f === undefined || f.functionName === '(idle)' || f.functionName === '(program)')
          return;
        const where = f.url
          ? ` ${f.url.split('/').at(-1)}:${f.lineNumber + 1}:${f.columnNumber + 1}`
          : '';
        const label = `${f.functionName || '(anonymous)'}${where}`;
        self.set(label, (self.get(label) ?? 0) + (deltas[i + 1] ?? step) / 1000);
      });
    }
  }
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, count);
}

/** The thread's tasks of at least `minMs` in [from, to] (µs): start (ms from `from`), length, where posted. */
export function windowTasks(events, { pid, tid }, from, to, minMs = 0.5) {
  return threadSlices(events, pid, tid)
    .filter((s) => s[2] === 'RunTask' && s[1] > from && s[0] < to && (s[1] - s[0]) / 1000 >= minMs)
    .map((s) => ({
      at: (s[0] - from) / 1000,
      ms: (s[1] - s[0]) / 1000,
      posted: [s[3]?.src_file, s[3]?.src_func].filter(Boolean).join(' ').split('/').at(-1),
    }));
}
