// A turn this page did not send (another window's, or this page's before a reload): the core gives
// the events the turn sent so far with the session's detail, and the page follows the live ones
// from there. The page subscribes before it asks, so the first live events it got may already be
// in the core's list; liveAfterSnapshot drops those. Streamed text comes as one event per run in
// the list and in many pieces live, so runs are compared, the first one by its end.

export interface TurnEvent {
  name: string;
  payload: unknown;
}

const TEXT_RUNS: ReadonlySet<string> = new Set(['chat-stream-chunk', 'chat-stream-thinking-chunk']);

function chunkOf(e: TurnEvent): string {
  const p = e.payload as { chunk?: unknown } | null;
  return p && typeof p.chunk === 'string' ? p.chunk : '';
}

// The approval's wait is counted from the moment the list was read, so it is not compared.
function comparable(e: TurnEvent): string {
  if (!e.payload || typeof e.payload !== 'object') return JSON.stringify(e.payload ?? null);
  const { timeout_secs: _left, ...rest } = e.payload as Record<string, unknown>;
  const keys = Object.keys(rest).sort();
  return JSON.stringify(keys.map((k) => [k, rest[k]]));
}

/** Consecutive pieces of one kind of streamed text as one event, as the core keeps them. */
export function textRuns(events: readonly TurnEvent[]): TurnEvent[] {
  const out: TurnEvent[] = [];
  for (const e of events) {
    const last = out.at(-1);
    if (last && TEXT_RUNS.has(e.name) && last.name === e.name) {
      out[out.length - 1] = { name: e.name, payload: { ...(last.payload as object), chunk: chunkOf(last) + chunkOf(e) } };
    } else out.push(e);
  }
  return out;
}

// Whether the events `head` (received live, in order) are the last ones of the list.
function endsWith(list: readonly TurnEvent[], head: readonly TurnEvent[]): boolean {
  const runs = textRuns(head);
  if (runs.length > list.length) return false;
  const from = list.length - runs.length;
  return runs.every((r, i) => {
    const s = list[from + i]!;
    if (s.name !== r.name) return false;
    if (!TEXT_RUNS.has(r.name)) return comparable(s) === comparable(r);
    // The first run may have begun before the page listened; every later one begins after an
    // event of another kind in both.
    return i === 0 ? chunkOf(s).endsWith(chunkOf(r)) : chunkOf(s) === chunkOf(r);
  });
}

/** The live events that came after the list: the longest start of them that the list ends with goes. */
export function liveAfterSnapshot(list: readonly TurnEvent[], live: readonly TurnEvent[]): TurnEvent[] {
  for (let n = live.length; n > 0; n--) {
    if (endsWith(list, live.slice(0, n))) return live.slice(n);
  }
  return live.slice();
}
