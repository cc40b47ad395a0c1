// Which session the chat screen shows, and its hand-offs: the address names it (or a new task), the
// store opens it, a new task becomes an ordinary session once the core made it, a session the core
// answered under another id is followed there, and one deleted elsewhere is let go.

import { useEffect, useMemo, useRef } from 'react';
import { useI18n } from '../../lib/i18n';
import { listen } from '../../lib/invoke';
import { onSignal, signal } from '../../lib/pageBus';
import type { Unlisten } from '../../lib/types/command';
import { randomUuid, storedSession } from '../../lib/pageState';
import { chatQuery, navigate, replaceQuery, sessionAddress } from '../../router';
import { openNewTask } from './Rail';
import type { ChatStore, SessionState } from './chatStore';
import { selection, setOpenSession } from '../../lib/selection';
import { moveDraft, pruneDrafts, removeDraft } from './drafts';
import type { ShowToast } from './ChatToast';

// The events a turn can begin with.
const FIRST_EVENTS = ['chat-stream-chunk', 'chat-stream-thinking-chunk', 'chat-stream-tool-call', 'chat-stream-clarification'] as const;

export interface WantedSession {
  id: string | null;
  isNew: boolean;
  token: string | null;
}

/** The session the address asks for: `new_task` starts an empty task under that page-made id. */
export function wantedSession(search: string): WantedSession {
  const q = chatQuery(search);
  if (q.newTask) return { id: q.newTask, isNew: true, token: null };
  if (q.session) return { id: q.session, isNew: false, token: q.switchToken };
  return { id: storedSession(), isNew: false, token: null };
}

export function isChatPath(pathname: string): boolean {
  return pathname === '/' || pathname === '';
}

export interface OpenSession {
  wanted: WantedSession;
  openId: string | null;
  session: SessionState | null;
  /** The chat screen is the view shown (it stays mounted behind the settings). */
  shown: boolean;
}

export function useOpenSession(store: ChatStore, address: { search: string; pathname: string }): OpenSession {
  const wanted = useMemo(() => wantedSession(address.search), [address.search]);
  const shown = isChatPath(address.pathname);
  // Behind another view the address is that view's: the chat keeps the session it had.
  const openId = shown ? wanted.id : selection().sessionId;
  return { wanted, openId, session: store.session(openId), shown };
}

/** Keeps the store, the selection and the address in step with the open session. */
export function useSessionHandoff(store: ChatStore, open: OpenSession, show: ShowToast): void {
  const { t } = useI18n();
  const { wanted, openId, session, shown } = open;

  // The open session may have been deleted while another view was shown (by another window or the
  // remote bot): it is then dropped as a deletion here would drop it, so nothing is sent into it.
  const wasShown = useRef(shown);
  useEffect(() => {
    const again = shown && !wasShown.current;
    wasShown.current = shown;
    const id = selection().sessionId;
    if (!again || !id || wanted.isNew || store.isRunning(id)) return;
    let live = true;
    void store.exists(id).then((there) => {
      if (live && there === false && selection().sessionId === id) signal({ kind: 'session-removed', sessionId: id });
    });
    return () => {
      live = false;
    };
  }, [store, shown, wanted.isNew]);

  const previous = useRef<string | null>(null);
  useEffect(() => {
    if (!openId) return;
    if (previous.current && previous.current !== openId && store.isRunning(previous.current)) show(t('chat.switchedAway'));
    previous.current = openId;
    setOpenSession(openId);
    if (wanted.isNew) store.openNew(openId);
    else void store.open(openId);
    // A click on the open session again (a new token) opens it again; nothing else does.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openId, wanted.token]);

  // A new task becomes an ordinary session once the core has made it.
  const madeByCore = !!session && wanted.isNew && session.messages.length > 0 && !session.running;
  useEffect(() => {
    // Only while the address still names this task: a delete that ended the turn may already have
    // moved on to a new one, and this effect would take the address back to the deleted session.
    const stillHere = chatQuery(window.location.search).newTask === openId;
    if (madeByCore && openId && stillHere && store.session(openId)) replaceQuery({ new_task: null, session: openId, switch_token: null });
  }, [madeByCore, openId, store]);

  useEffect(
    () =>
      store.onAdopt((from, to) => {
        if (from === selection().sessionId) navigate(sessionAddress(to), { replace: true });
      }),
    [store],
  );

  // Drafts of new tasks never sent go after a while.
  useEffect(() => pruneDrafts(), []);

  // A turn another window started in the session on screen: its first events tell of it.
  useEffect(() => {
    let live = true;
    const offs: Unlisten[] = [];
    for (const name of FIRST_EVENTS) {
      void listen<{ request_id?: unknown }>(name, (p) => {
        if (typeof p?.request_id === 'string') void store.noticeTurn(p.request_id, selection().sessionId);
      }).then((off) => (live ? offs.push(off) : off()), () => undefined);
    }
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, [store]);

  // A session deleted or archived elsewhere in the page.
  useEffect(
    () =>
      onSignal((s) => {
        if (s.kind !== 'session-removed') return;
        void store.drop(s.sessionId);
        if (s.sessionId !== selection().sessionId) {
          removeDraft(s.sessionId);
          return;
        }
        // Deleted here, its draft goes with it; deleted in another window while it was being typed
        // in, what was typed is not lost: it waits in the new task the page moves to.
        const task = randomUuid();
        if (s.here) removeDraft(s.sessionId);
        else moveDraft(s.sessionId, task);
        openNewTask(task);
      }),
    [store],
  );
}
