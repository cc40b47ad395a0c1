// Rules of the sidebar's session list: which sessions show and in what order, how often the list
// reloads, and which sessions hang below one through their forks.

import type { SessionListItem } from '../../lib/types/session';

export const SESSION_VIEW_LIMIT = 24;
export const SESSION_FETCH_LIMIT = 96;
export const RELOAD_BUSY_MS = 30_000;
export const RELOAD_IDLE_MS = 120_000;
export const RELOAD_AFTER_CHANGE_MS = 120;

/** Every pinned session, then unpinned ones in the reply's order, 24 in all (pinned ones may pass it). */
export function visibleSessions(list: readonly SessionListItem[]): SessionListItem[] {
  const pinned = list.filter((s) => s.pinned);
  const rest = list.filter((s) => !s.pinned);
  return [...pinned, ...rest.slice(0, Math.max(0, SESSION_VIEW_LIMIT - pinned.length))];
}

/** 30 s while a listed session may still be running, otherwise 120 s. */
export function reloadInterval(list: readonly SessionListItem[]): number {
  const busy = list.some((s) => {
    const state = String(s.state ?? 'unknown').toLowerCase();
    return state === 'active' || state === 'unknown';
  });
  return busy ? RELOAD_BUSY_MS : RELOAD_IDLE_MS;
}

/** The sessions of the list whose chain of parents leads to `id` (a cycle never loops). */
export function descendantsOf(list: readonly SessionListItem[], id: string): string[] {
  const parent = new Map(list.map((s) => [s.id, s.parent_session_id]));
  const out: string[] = [];
  for (const s of list) {
    if (s.id === id) continue;
    const seen = new Set<string>([s.id]);
    let at = s.parent_session_id;
    while (at !== undefined && !seen.has(at)) {
      if (at === id) {
        out.push(s.id);
        break;
      }
      seen.add(at);
      at = parent.get(at);
    }
  }
  return out;
}

/**
 * Wraps a reload so that one started while another runs becomes one further reload after it,
 * however many were asked for in between.
 */
export function coalesced(run: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  const start = (): Promise<void> => {
    running = (async () => {
      try {
        do {
          again = false;
          try {
            await run();
          } catch (err) {
            console.error('reload failed', err);
          }
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
  return () => {
    if (running) {
      again = true;
      return running;
    }
    return start();
  };
}
