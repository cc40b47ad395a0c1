// The rail's own state outside React: the session list as last read, its refusal, the note that
// flashes after an action, the open row menu, the row being renamed, the delete or archive
// question, the "更多会话" list of the sessions past the rail's, and the rail's width and folding.
// Every change goes through stepRail; the calls to the core (roles, sessions, the role's own
// session, the cat game's checks) and the rail's timers live in RailModel and dispatch what they
// learned. The role whose sessions it shows follows the selection on its own.

import { listCharacters } from '../../lib/commands/character';
import { purrnestCheckCatNotifications } from '../../lib/commands/purrnest';
import { archiveSession, deleteSession, getDefaultSession, getSessionDetail, listSessions, renameSession, setSessionPinned } from '../../lib/commands/session';
import { exportSessionZvknb } from '../../lib/commands/zvknb';
import { t } from '../../lib/i18n';
import { onSignal, signal } from '../../lib/pageBus';
import { clampSidebarWidth, DEFAULT_ROLE_ID, randomUuid, storedSidebarCollapsed, storedSidebarWidth, storeSidebarCollapsed, storeSidebarWidth } from '../../lib/pageState';
import { createStore } from '../../lib/store';
import type { SessionListItem } from '../../lib/types/session';
import { isMissingSession } from './chatStore';
import { selection, setRoles, subscribeSelection } from '../../lib/selection';
import { chatStore } from './store';
import { coalesced, descendantsOf, RELOAD_AFTER_CHANGE_MS, reloadInterval, SESSION_FETCH_LIMIT } from './sessionList';
import { chatAddress, chatQueryNamesNothing, navigate, newTaskAddress, sessionAddress } from '../../router';
import { refreshCatDoor } from './catDoor';
import { shownText } from '../../components/Notice';

export type Asking = { kind: 'delete' | 'archive'; session: SessionListItem; children: number } | null;

/** The sessions past the rail's, read page by page, newest first (kept while the list is closed). */
export interface MoreSessions {
  open: boolean;
  items: SessionListItem[];
  /** How many of the role's sessions the pages read so far covered. */
  read: number;
  done: boolean;
  loading: boolean;
  error: string | null;
}

export interface RailState {
  sessions: SessionListItem[];
  /**
   * The pinned sessions past the first page of the list (the pages from cursor 96 on), read once
   * when the rail starts, for another role and after a pin change, so a pin never hides its session.
   */
  pinnedFar: SessionListItem[];
  /** The open session when no list the rail read holds it (from its detail). */
  openExtra: SessionListItem | null;
  error: string | null;
  /** Why the roles could not be read; null once they were. */
  rolesError: string | null;
  note: string | null;
  menu: string | null;
  renaming: { id: string; title: string } | null;
  asking: Asking;
  more: MoreSessions | null;
  width: number;
  collapsed: boolean;
}

export type RailAction =
  | { kind: 'listed'; sessions: SessionListItem[] }
  | { kind: 'pinnedFar'; sessions: SessionListItem[] }
  /** A session changed or gone here: the far pinned ones follow without a read. */
  | { kind: 'farChanged'; id: string; change: Partial<SessionListItem> | null }
  | { kind: 'openExtra'; session: SessionListItem | null }
  | { kind: 'unlisted'; error: string | null }
  | { kind: 'roles'; error: string | null }
  | { kind: 'note'; text: string }
  | { kind: 'noteGone'; text: string }
  | { kind: 'menu'; id: string | null }
  | { kind: 'rename'; id: string; title: string }
  | { kind: 'renameEnd' }
  | { kind: 'ask'; asking: Asking }
  | { kind: 'moreOpened' }
  | { kind: 'moreLoading' }
  /** A page of the list from `from` on; `again` replaces what was read (a reload after a change). */
  | { kind: 'morePage'; from: number; items: SessionListItem[]; done: boolean }
  | { kind: 'moreFailed'; error: string }
  | { kind: 'moreClosed' }
  /** Another role's list: what was read of the last one goes. */
  | { kind: 'moreForgotten' }
  | { kind: 'width'; width: number }
  | { kind: 'collapsed'; collapsed: boolean };

export const MORE_PAGE = 50;

export function railStart(): RailState {
  return {
    sessions: [],
    pinnedFar: [],
    openExtra: null,
    error: null,
    rolesError: null,
    note: null,
    menu: null,
    renaming: null,
    asking: null,
    more: null,
    width: storedSidebarWidth(),
    collapsed: storedSidebarCollapsed(),
  };
}

export function stepRail(s: RailState, a: RailAction): RailState {
  switch (a.kind) {
    case 'listed':
      return { ...s, sessions: a.sessions, error: null };
    case 'pinnedFar':
      return { ...s, pinnedFar: a.sessions };
    case 'farChanged': {
      const pinnedFar = a.change === null ? s.pinnedFar.filter((x) => x.id !== a.id) : s.pinnedFar.map((x) => (x.id === a.id ? { ...x, ...a.change } : x));
      const openExtra = s.openExtra?.id === a.id ? (a.change === null ? null : { ...s.openExtra, ...a.change }) : s.openExtra;
      return { ...s, pinnedFar: pinnedFar.filter((x) => x.pinned), openExtra };
    }
    case 'openExtra':
      return s.openExtra === a.session ? s : { ...s, openExtra: a.session };
    case 'unlisted':
      return { ...s, error: a.error };
    case 'roles':
      return s.rolesError === a.error ? s : { ...s, rolesError: a.error };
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
    case 'moreOpened':
      return { ...s, menu: null, more: s.more ? { ...s.more, open: true } : { open: true, items: [], read: 0, done: false, loading: false, error: null } };
    case 'moreLoading':
      return s.more ? { ...s, more: { ...s.more, loading: true, error: null } } : s;
    case 'morePage': {
      if (!s.more) return s;
      // The page replaces what the list held from its start on; a session moved up meanwhile
      // (newly written) is not shown twice.
      const before = s.more.items.slice(0, a.from === 0 ? 0 : s.more.items.length);
      const seen = new Set(before.map((x) => x.id));
      const items = [...before, ...a.items.filter((x) => !seen.has(x.id))];
      return { ...s, more: { ...s.more, items, read: a.from + a.items.length, done: a.done, loading: false, error: null } };
    }
    case 'moreFailed':
      return s.more ? { ...s, more: { ...s.more, loading: false, error: a.error } } : s;
    case 'moreClosed':
      return s.more?.open ? { ...s, more: { ...s.more, open: false }, menu: null } : s;
    case 'moreForgotten':
      return s.more ? { ...s, more: null } : s;
    case 'width':
      return { ...s, width: clampSidebarWidth(a.width) };
    case 'collapsed':
      return { ...s, collapsed: a.collapsed };
  }
}

const NOTE_MS = 4000;
const ROLES_REFRESH_MS = 60_000;
const CAT_NOTIFICATIONS_MS = 30 * 60_000;

function isVisible() {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

/** The rail's store and its work; one for the page, as there is one rail. */
export class RailModel {
  readonly store = createStore(railStart(), stepRail);
  private roleId = selection().roleId;
  private hidden = true;
  private tick: ReturnType<typeof setTimeout> | null = null;

  constructor() {
    // Another role chosen: its sessions, and the list of the last one closed.
    let open = selection().sessionId;
    subscribeSelection(() => {
      const role = selection().roleId;
      if (role === this.roleId) {
        if (selection().sessionId !== open) {
          open = selection().sessionId;
          void this.showOpen();
        }
        return;
      }
      this.roleId = role;
      open = selection().sessionId;
      this.store.dispatch({ kind: 'moreForgotten' });
      this.store.dispatch({ kind: 'pinnedFar', sessions: [] });
      this.farWanted = true;
      void this.reload();
    });
  }

  private get state() {
    return this.store.get();
  }

  // One reload at a time; those asked for meanwhile become one more after it. The next timed one
  // comes 30 s later while a session may be running, else 120 s, while the rail is on screen.
  readonly reload = coalesced(async () => {
    const reply = await listSessions({ limit: SESSION_FETCH_LIMIT, cursor: 0, characterId: this.roleId });
    if (reply.ok && reply.data) this.store.dispatch({ kind: 'listed', sessions: reply.data });
    else this.store.dispatch({ kind: 'unlisted', error: reply.error });
    if (reply.ok && reply.data && this.farWanted) {
      this.farWanted = false;
      await this.readPinnedFar(reply.data.length);
    }
    void this.showOpen();
    if (this.state.more?.open) void this.reloadMore();
    this.schedule();
  });

  // Whether the next reload reads the pages past the first for their pinned sessions.
  private farWanted = true;

  /**
   * The pinned sessions of the pages after the first, read as "更多会话" reads them (the rail's own
   * arguments, the cursor moved on by a page) to the end of the list.
   */
  private async readPinnedFar(firstPage: number) {
    const role = this.roleId;
    const found: SessionListItem[] = [];
    let got = firstPage;
    for (let cursor = SESSION_FETCH_LIMIT; got >= SESSION_FETCH_LIMIT; cursor += SESSION_FETCH_LIMIT) {
      const reply = await listSessions({ limit: SESSION_FETCH_LIMIT, cursor, characterId: role });
      if (role !== this.roleId) return;
      if (!reply.ok || !reply.data) {
        // Asked again with the next reload.
        this.farWanted = true;
        return;
      }
      found.push(...reply.data.filter((x) => x.pinned));
      got = reply.data.length;
    }
    const near = new Set(this.state.sessions.map((x) => x.id));
    this.store.dispatch({ kind: 'pinnedFar', sessions: found.filter((x) => !near.has(x.id)) });
  }

  /** The open session, from its detail, when none of the lists read holds it. */
  private async showOpen() {
    const id = selection().sessionId;
    const held = (x: SessionListItem) => x.id === id;
    if (!id || this.state.sessions.some(held) || this.state.pinnedFar.some(held) || chatStore.session(id)?.fresh) {
      if (this.state.openExtra) this.store.dispatch({ kind: 'openExtra', session: null });
      return;
    }
    if (this.state.openExtra?.id === id) return;
    const reply = await getSessionDetail(id, 1);
    if (selection().sessionId !== id) return;
    const info = reply.ok && reply.data ? reply.data.info : null;
    this.store.dispatch({ kind: 'openExtra', session: info && (info.character_id ?? DEFAULT_ROLE_ID) === this.roleId ? info : null });
  }

  private schedule() {
    if (this.tick) clearTimeout(this.tick);
    this.tick = null;
    if (this.hidden) return;
    this.tick = setTimeout(() => {
      if (isVisible()) void this.reload();
      else this.schedule();
    }, reloadInterval(this.state.sessions));
  }

  /** The roles of the role rail, as the selection keeps them. */
  async loadRoles() {
    const reply = await listCharacters();
    if (reply.ok && reply.data) setRoles(reply.data);
    this.store.dispatch({ kind: 'roles', error: reply.ok ? null : (reply.error ?? '') });
  }

  /**
   * Everything the rail does while mounted: the roles at once, every 60 s and when they change;
   * the list when the window comes back and after changes elsewhere in the page; the cat game's
   * notifications every 30 minutes (its failures are the game's). Gives the way to stop it.
   */
  start(): () => void {
    void this.loadRoles();
    void this.reload();
    const roles = setInterval(() => void this.loadRoles(), ROLES_REFRESH_MS);
    const cats = setInterval(() => {
      purrnestCheckCatNotifications().catch(() => undefined);
    }, CAT_NOTIFICATIONS_MS);
    const again = () => {
      if (isVisible()) void this.reload();
    };
    window.addEventListener('focus', again);
    document.addEventListener('visibilitychange', again);
    let later: ReturnType<typeof setTimeout> | null = null;
    const off = onSignal((s) => {
      if (s.kind === 'roles-changed') void this.loadRoles();
      if (s.kind === 'sessions-changed') void refreshCatDoor();
      if (s.kind === 'session-removed') this.store.dispatch({ kind: 'farChanged', id: s.sessionId, change: null });
      if (s.kind !== 'sessions-changed' && s.kind !== 'session-removed') return;
      if (later) clearTimeout(later);
      later = setTimeout(() => void this.reload(), RELOAD_AFTER_CHANGE_MS);
    });
    return () => {
      clearInterval(roles);
      clearInterval(cats);
      window.removeEventListener('focus', again);
      document.removeEventListener('visibilitychange', again);
      off();
      if (later) clearTimeout(later);
      if (this.tick) clearTimeout(this.tick);
      this.tick = null;
    };
  }

  /** The rail shown or hidden (another view over it): shown again, sessions may have come or gone. */
  setHidden(hidden: boolean) {
    const back = this.hidden && !hidden;
    this.hidden = hidden;
    if (hidden) {
      if (this.tick) clearTimeout(this.tick);
      this.tick = null;
      return;
    }
    // The cat door's name and points: on start and when shown again (back from the cat panel).
    void refreshCatDoor();
    if (back) void this.reload();
  }

  /**
   * The chat screen with nothing chosen: back from another view, the chat it showed before;
   * otherwise the role's own session, asked for only then, since asking creates it, and a new task
   * when the core has none to give. However long the answer takes, nothing else decides meanwhile.
   * Gives the way to forget an answer that comes too late.
   */
  openDefault(): () => void {
    const before = chatAddress();
    if (before !== '/') {
      navigate(before, { replace: true });
      return () => undefined;
    }
    let live = true;
    const wanted = () => {
      return window.location.pathname === '/' && chatQueryNamesNothing(window.location.search);
    };
    void getDefaultSession(this.roleId).then((reply) => {
      if (!live) return;
      if (!reply.ok || !reply.data) {
        if (wanted()) navigate(newTaskAddress(randomUuid()), { replace: true });
        return;
      }
      // Asking may have made it, after the list was read: the rail reads it again.
      const id = reply.data.id;
      if (!this.state.sessions.some((s) => s.id === id)) void this.reload();
      if (!wanted()) return;
      navigate(sessionAddress(reply.data.id, { switchToken: randomUuid() }), { replace: true });
    });
    return () => {
      live = false;
    };
  }

  flash(text: string) {
    this.store.dispatch({ kind: 'note', text });
    setTimeout(() => this.store.dispatch({ kind: 'noteGone', text }), NOTE_MS);
  }

  private async act(p: Promise<{ ok: boolean; error: string | null }>, after?: () => void, gone = false) {
    const reply = await p;
    // Already gone (deleted twice, or from another window): the deed the user asked for holds.
    if (!reply.ok && !(gone && isMissingSession(reply.error))) {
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
    await this.act(renameSession(r.id, title), () => this.store.dispatch({ kind: 'farChanged', id: r.id, change: { title } }));
  }

  async pin(s: SessionListItem) {
    this.store.dispatch({ kind: 'menu', id: null });
    const pinned = !s.pinned;
    await this.act(setSessionPinned(s.id, pinned), () => {
      // The pages past the first are read again with the reload the change asks for.
      this.farWanted = true;
      this.store.dispatch({ kind: 'farChanged', id: s.id, change: { pinned } });
    });
  }

  ask(kind: 'delete' | 'archive', s: SessionListItem) {
    const all = [...this.state.sessions, ...(this.state.more?.items ?? [])];
    this.store.dispatch({ kind: 'ask', asking: { kind, session: s, children: descendantsOf(all, s.id).length } });
  }

  async confirmAsked() {
    const asking = this.state.asking;
    if (!asking) return;
    const { kind, session, children } = asking;
    this.store.dispatch({ kind: 'ask', asking: null });
    const cascade = children > 0;
    const gone = [session.id, ...(cascade ? descendantsOf([...this.state.sessions, ...(this.state.more?.items ?? [])], session.id) : [])];
    // A turn still running in one of them must write its last line before the session goes, or it
    // would come back holding the partial answer. The core's delete stops it and waits (telling
    // every window at once that the session is going); an archive is preceded by the stop here.
    if (kind === 'delete') gone.forEach((id) => void chatStore.close(id));
    else await Promise.all(gone.map((id) => chatStore.settle(id)));
    const p = kind === 'delete' ? deleteSession(session.id, cascade) : archiveSession(session.id, cascade);
    await this.act(
      p,
      () => {
        for (const id of gone) signal({ kind: 'session-removed', sessionId: id, here: true });
      },
      kind === 'delete',
    );
  }

  async exportOne(s: SessionListItem) {
    this.store.dispatch({ kind: 'menu', id: null });
    const reply = await exportSessionZvknb({ session_id: s.id });
    if (reply.ok && reply.data) this.flash(t('rail.exported', { path: reply.data.path }));
    else this.flash(shownText(reply.error ?? ''));
  }

  // ---- the sessions past the rail's

  /** Opens the list: the first page, or the pages read before, read again. */
  openMore() {
    const before = this.state.more;
    this.store.dispatch({ kind: 'moreOpened' });
    if (before && before.read > 0) void this.reloadMore();
    else void this.loadMore();
  }

  closeMore() {
    this.store.dispatch({ kind: 'moreClosed' });
  }

  /** The next page of the role's sessions, newest first. */
  async loadMore() {
    const more = this.state.more;
    if (!more || more.loading || more.done) return;
    this.store.dispatch({ kind: 'moreLoading' });
    const from = more.read;
    // One more than a page: whether another page follows is known without asking for an empty one.
    const reply = await listSessions({ limit: MORE_PAGE + 1, cursor: from, characterId: this.roleId });
    if (!this.state.more) return;
    if (reply.ok && reply.data) {
      this.store.dispatch({ kind: 'morePage', from, items: reply.data.slice(0, MORE_PAGE), done: reply.data.length <= MORE_PAGE });
    }
    else this.store.dispatch({ kind: 'moreFailed', error: shownText(reply.error ?? '') });
  }

  // After a change: the pages read so far, read again in one go.
  private async reloadMore() {
    const more = this.state.more;
    if (!more) return;
    const limit = Math.min(499, Math.max(MORE_PAGE, more.read));
    const reply = await listSessions({ limit: limit + 1, cursor: 0, characterId: this.roleId });
    if (!this.state.more) return;
    if (reply.ok && reply.data) {
      this.store.dispatch({ kind: 'morePage', from: 0, items: reply.data.slice(0, limit), done: reply.data.length <= limit });
    }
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
