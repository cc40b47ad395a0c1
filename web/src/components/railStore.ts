// The rail's own state outside React: the session list as last read, its refusal, the note that
// flashes after an action, the open row menu, the row being renamed, the delete or archive
// question, and the rail's width and folding. Every change goes through stepRail; the calls to the
// core live in the functions below and dispatch what they learned.

import { archiveSession, deleteSession, listSessions, renameSession, setSessionPinned } from '../lib/commands/session';
import { exportSessionZvknb } from '../lib/commands/zvknb';
import { t } from '../lib/i18n';
import { signal } from '../lib/pageBus';
import { clampSidebarWidth, storedSidebarCollapsed, storedSidebarWidth, storeSidebarCollapsed, storeSidebarWidth } from '../lib/pageState';
import { createStore } from '../lib/store';
import type { SessionListItem } from '../lib/types/session';
import { coalesced, descendantsOf, SESSION_FETCH_LIMIT } from '../views/chat/sessionList';
import { shownText } from './Notice';

export type Asking = { kind: 'delete' | 'archive'; session: SessionListItem; children: number } | null;

export interface RailState {
  sessions: SessionListItem[];
  error: string | null;
  note: string | null;
  menu: string | null;
  renaming: { id: string; title: string } | null;
  asking: Asking;
  width: number;
  collapsed: boolean;
}

export type RailAction =
  | { kind: 'listed'; sessions: SessionListItem[] }
  | { kind: 'unlisted'; error: string | null }
  | { kind: 'note'; text: string }
  | { kind: 'noteGone'; text: string }
  | { kind: 'menu'; id: string | null }
  | { kind: 'rename'; id: string; title: string }
  | { kind: 'renameEnd' }
  | { kind: 'ask'; asking: Asking }
  | { kind: 'width'; width: number }
  | { kind: 'collapsed'; collapsed: boolean };

export function railStart(): RailState {
  return { sessions: [], error: null, note: null, menu: null, renaming: null, asking: null, width: storedSidebarWidth(), collapsed: storedSidebarCollapsed() };
}

export function stepRail(s: RailState, a: RailAction): RailState {
  switch (a.kind) {
    case 'listed':
      return { ...s, sessions: a.sessions, error: null };
    case 'unlisted':
      return { ...s, error: a.error };
    case 'note':
      return { ...s, note: a.text };
    case 'noteGone':
      // Only the note it was set for: a newer one stays its own time.
      return s.note === a.text ? { ...s, note: null } : s;
    case 'menu':
      return s.menu === a.id ? s : { ...s, menu: a.id };
    case 'rename':
      return { ...s, menu: null, renaming: { id: a.id, title: a.title } };
    case 'renameEnd':
      return s.renaming ? { ...s, renaming: null } : s;
    case 'ask':
      return { ...s, menu: null, asking: a.asking };
    case 'width':
      return { ...s, width: clampSidebarWidth(a.width) };
    case 'collapsed':
      return { ...s, collapsed: a.collapsed };
  }
}

const NOTE_MS = 4000;

/** The rail's store and its work; one for the page, as there is one rail. */
export class RailModel {
  readonly store = createStore(railStart(), stepRail);
  private roleId = '';

  private get state() {
    return this.store.get();
  }

  /** The role whose sessions the list shows. */
  setRole(id: string) {
    this.roleId = id;
  }

  // One reload at a time; those asked for meanwhile become one more after it.
  readonly reload = coalesced(async () => {
    const reply = await listSessions({ limit: SESSION_FETCH_LIMIT, cursor: 0, characterId: this.roleId });
    if (reply.ok && reply.data) this.store.dispatch({ kind: 'listed', sessions: reply.data });
    else this.store.dispatch({ kind: 'unlisted', error: reply.error });
  });

  flash(text: string) {
    this.store.dispatch({ kind: 'note', text });
    setTimeout(() => this.store.dispatch({ kind: 'noteGone', text }), NOTE_MS);
  }

  private async act(p: Promise<{ ok: boolean; error: string | null }>, after?: () => void) {
    const reply = await p;
    if (!reply.ok) {
      this.flash(shownText(reply.error ?? ''));
      return false;
    }
    after?.();
    signal({ kind: 'sessions-changed' });
    return true;
  }

  async commitRename() {
    const r = this.state.renaming;
    if (!r) return;
    this.store.dispatch({ kind: 'renameEnd' });
    const title = r.title.trim();
    if (title === '') return;
    await this.act(renameSession(r.id, title));
  }

  async pin(s: SessionListItem) {
    this.store.dispatch({ kind: 'menu', id: null });
    await this.act(setSessionPinned(s.id, !s.pinned));
  }

  ask(kind: 'delete' | 'archive', s: SessionListItem) {
    this.store.dispatch({ kind: 'ask', asking: { kind, session: s, children: descendantsOf(this.state.sessions, s.id).length } });
  }

  async confirmAsked() {
    const asking = this.state.asking;
    if (!asking) return;
    const { kind, session, children } = asking;
    this.store.dispatch({ kind: 'ask', asking: null });
    const cascade = children > 0;
    const p = kind === 'delete' ? deleteSession(session.id, cascade) : archiveSession(session.id, cascade);
    await this.act(p, () => {
      const gone = [session.id, ...(cascade ? descendantsOf(this.state.sessions, session.id) : [])];
      for (const id of gone) signal({ kind: 'session-removed', sessionId: id });
    });
  }

  async exportOne(s: SessionListItem) {
    this.store.dispatch({ kind: 'menu', id: null });
    const reply = await exportSessionZvknb({ session_id: s.id });
    if (reply.ok && reply.data) this.flash(t('rail.exported', { path: reply.data.path }));
    else this.flash(shownText(reply.error ?? ''));
  }

  /** A drag of the rail's edge: its width follows, and the last one is kept. */
  resizeBy(startWidth: number, dx: number, done: boolean) {
    this.store.dispatch({ kind: 'width', width: startWidth + dx });
    if (done) storeSidebarWidth(startWidth + dx);
  }

  toggle() {
    const collapsed = !this.state.collapsed;
    storeSidebarCollapsed(collapsed);
    this.store.dispatch({ kind: 'collapsed', collapsed });
  }
}

export const rail = new RailModel();
