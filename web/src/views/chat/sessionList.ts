// Rules of the sidebar's session list: which sessions show and in what order, how often the list
// reloads, and which sessions hang below one through their forks.

import type { SessionListItem } from '../../lib/types/session';
import type { SessionState } from './chatStore';

export const SESSION_VIEW_LIMIT = 24;
export const SESSION_FETCH_LIMIT = 96;
export const RELOAD_BUSY_MS = 30_000;
export const RELOAD_IDLE_MS = 120_000;
export const RELOAD_AFTER_CHANGE_MS = 120;

/**
 * Every pinned session, then unpinned ones in the reply's order, 24 in all (pinned ones may pass
 * it). The pinned ones of the later pages (`pinnedFar`) come after those of the first; the open
 * session, when no list holds it (`open`), is shown too, among the pinned when it is one, else last.
 */
export function visibleSessions(
  list: readonly SessionListItem[],
  pinnedFar: readonly SessionListItem[] = [],
  open: SessionListItem | null = null,
): SessionListItem[] {
  const near = new Set(list.map((s) => s.id));
  const far = pinnedFar.filter((s) => !near.has(s.id));
  const extra = open && !near.has(open.id) && !far.some((s) => s.id === open.id) ? open : null;
  const pinned = [...list.filter((s) => s.pinned), ...far, ...(extra?.pinned ? [extra] : [])];
  const rest = list.filter((s) => !s.pinned).slice(0, Math.max(0, SESSION_VIEW_LIMIT - pinned.length));
  return [...pinned, ...rest, ...(extra && !extra.pinned ? [extra] : [])];
}

/** Whether the role has sessions the rail does not show: "更多会话" then leads to them. */
export function hasMoreSessions(list: readonly SessionListItem[]): boolean {
  return list.length >= SESSION_FETCH_LIMIT || visibleSessions(list).length < list.length;
}

/**
 * New tasks of this page whose first message went but which the list does not hold yet (the core
 * writes them as their turn starts): rows of their own, at the top, titled by that message.
 */
export function startingSessions(
  list: readonly SessionListItem[],
  open: Readonly<Record<string, SessionState>>,
  roleId: string,
): SessionListItem[] {
  const listed = new Set(list.map((s) => s.id));
  const out: SessionListItem[] = [];
  for (const s of Object.values(open)) {
    const first = s.messages.find((m) => m.role === 'user');
    if (!s.fresh || s.closing || !first || listed.has(s.id) || s.roleId !== roleId) continue;
    out.push({
      id: s.id,
      state: 'Active',
      created_at: first.timestamp || null,
      updated_at: first.timestamp || null,
      project_path: null,
      message_count: s.messages.length,
      steps: 0,
      title: first.content.replace(/\s+/g, ' ').trim().slice(0, 48) || null,
      source: null,
      source_label: null,
      source_platform: null,
      source_chat_id: null,
      pinned: false,
      character_id: roleId,
      read_only: false,
    });
  }
  return out.reverse();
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
