// The lines a running answer shows while nothing comes, claiming only what the page knows. Before
// its first text the turn is waiting for the model service: after 10 s the line says how long (the
// core may be waiting to retry after an error; it sends no event for that, so the page cannot say
// the service has not answered). After its first text, 30 s without more say how long it has
// been since the last, beside a way to stop.

import type { ChatMessage } from './turn';

/** How long a turn may go without a first text before its line says how long it has waited. */
export const SLOW_ANSWER_MS = 10_000;
/** How long a streaming answer may go without more text before its line says so. */
export const STALL_MS = 30_000;

export type WaitLine = { kind: 'waiting' } | { kind: 'waiting-long'; seconds: number } | { kind: 'stalled'; seconds: number };

// What a line counts from, and after how long it speaks of it; null when nothing is counted.
function counted(m: ChatMessage): { since: number; after: number } | null {
  if (m.stage === 'waiting') {
    const since = m.activityAt ?? Date.parse(m.timestamp);
    return Number.isNaN(since) ? null : { since, after: SLOW_ANSWER_MS };
  }
  if (m.stage === 'streaming' && m.activityAt !== undefined) return { since: m.activityAt, after: STALL_MS };
  return null;
}

/** The line a running answer shows at `now` (milliseconds since the epoch); null for none. */
export function waitLine(m: ChatMessage, now: number): WaitLine | null {
  const c = counted(m);
  if (!c) return m.stage === 'waiting' ? { kind: 'waiting' } : null;
  const passed = now - c.since;
  if (passed < c.after) return m.stage === 'waiting' ? { kind: 'waiting' } : null;
  return { kind: m.stage === 'waiting' ? 'waiting-long' : 'stalled', seconds: Math.floor(passed / 1000) };
}

/** When the line next changes (its count's next whole second, or its start); null when it never does. */
export function nextWaitChange(m: ChatMessage, now: number): number | null {
  const c = counted(m);
  if (!c) return null;
  if (now < c.since + c.after) return c.since + c.after;
  return c.since + (Math.floor((now - c.since) / 1000) + 1) * 1000;
}
