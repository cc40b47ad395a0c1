// The chat screen's state outside React: every open session's messages, its running turn and its
// queue. A turn keeps running when the user switches to another session; its events still update
// the session they belong to. The state changes only through stepChat (lib/store's rule); the
// ChatStore around it makes the calls to the core and dispatches what they brought.

import { REQUEST_FAILED_TEXT } from '../../lib/invoke';
import { purrnestAddPoints, purrnestUpdateDailyTask } from '../../lib/commands/purrnest';
import { isImagePath } from './attachmentPaths';
import { listen } from '../../lib/invoke';
import {
  approveToolCall,
  cancelChatAssistantStream,
  chatAssistantStream,
  createScheduledTaskFromText,
  rejectToolCall,
  respondToClarification,
  respondToPetClarification,
} from '../../lib/commands/chat';
import { getSessionDetail, getSessionMessagesPage } from '../../lib/commands/session';
import type { ApprovalScope, ChatAssistantRequest } from '../../lib/types/chat';
import type { SessionDetail } from '../../lib/types/session';
import type { PetAgentItem } from '../../lib/types/settings';
import { signal } from '../../lib/pageBus';
import { createStore, type Store } from '../../lib/store';
import {
  ATTACHMENTS_ONLY_TEXT,
  buildChatRequest,
  buildHistory,
  FULL_HISTORY_FAILED_TEXT,
  isScheduleShortcut,
  makeRequestId,
  scheduleFailureText,
  scheduleSuccessText,
  STOP_NOT_NEEDED_TEXT,
} from './chatRequest';
import { isApprovalExpired, isInputRefusal } from './coreErrors';
import { applyPetDispatch } from './petDispatch';
import { enqueue, moveQueued, removeQueued, takeNext, type Queue, type QueuedMessage } from './queue';
import { fromLog, markUnanswered, stepReply, type ReplyAction } from './reply';
import { moveDraft, returnToDraft } from './drafts';
import { assistantMessage, messageKey, userMessage, type ChatMessage } from './turn';
import { TurnStream, turnFeed, type TurnFeed } from './turnStream';

export { PAINT_MS } from './turnStream';
export const OPEN_MESSAGE_LIMIT = 200;

/** The core's answer for a session that is not (or no longer) there. */
export function isMissingSession(error: string | null | undefined): boolean {
  return /^(?:删除会话失败: |保存会话失败: )?会话(未找到|不存在)/.test(error ?? '');
}
const PAGE_BACK = 50;
/** The core has counted a session's log: {session_id}. */
export const MESSAGES_COUNTED_EVENT = 'session-messages-counted';

/** Where a detail's messages sit in the log: the older ones not shown, or that their count is still being made. */
function placedOf(d: SessionDetail): { omitted: number; counting: boolean } {
  const counting = !!d.omitted_count_pending;
  return { omitted: d.messages_truncated && !counting ? d.omitted_message_count : 0, counting };
}

export { STREAM_EVENTS } from './streamEvents';

export interface RunningTurn {
  requestId: string;
  messageKey: string;
  /** The request this page sent; none for a turn it follows (another window's, or sent before a reload). */
  req?: ChatAssistantRequest;
}

export interface SessionState {
  id: string;
  messages: ChatMessage[];
  /** Older messages of the log not loaded into the view. */
  omitted: number;
  /** Older messages exist but the core is still counting them: `omitted` stays 0 until it is done. */
  counting?: boolean;
  loaded: 'no' | 'loading' | 'yes' | 'error';
  loadError?: string;
  running: RunningTurn | null;
  queue: Queue;
  /** A new task this page started: the core has it only once its first message went. */
  fresh?: boolean;
  /** Being deleted: nothing more is sent into it. */
  closing?: boolean;
  /** The role its last turn went to. */
  roleId?: string;
}

export interface ChatState {
  sessions: Readonly<Record<string, SessionState>>;
}

export type ChatAction =
  | { kind: 'opened'; id: string; fresh?: boolean }
  | { kind: 'loading'; id: string }
  | { kind: 'loaded'; id: string; messages: ChatMessage[]; omitted: number; counting?: boolean }
  | { kind: 'loadFailed'; id: string; error: string }
  | { kind: 'older'; id: string; messages: ChatMessage[]; omitted: number; wasOmitted: number }
  /** The whole log read before a send: it replaces the loaded part, the local exchanges stay. */
  | { kind: 'whole'; id: string; messages: ChatMessage[] }
  | { kind: 'appended'; id: string; messages: ChatMessage[] }
  | { kind: 'removed'; id: string; keys: string[] }
  | { kind: 'started'; id: string; run: RunningTurn; message: ChatMessage }
  /** The session read while a turn sent elsewhere runs in it: its log, then that turn's answer so far. */
  | { kind: 'following'; id: string; run: RunningTurn; messages: ChatMessage[]; omitted: number; counting?: boolean }
  | { kind: 'reply'; id: string; key: string; action: ReplyAction }
  | { kind: 'finished'; id: string }
  | { kind: 'queue'; id: string; queue: Queue }
  | { kind: 'closing'; id: string }
  | { kind: 'adopted'; from: string; to: string }
  | { kind: 'dropped'; id: string };

function emptySession(id: string, loaded: SessionState['loaded'] = 'no'): SessionState {
  return { id, messages: [], omitted: 0, loaded, running: null, queue: [] };
}

function withSession(s: ChatState, id: string, change: (x: SessionState) => SessionState): ChatState {
  const before = s.sessions[id] ?? emptySession(id);
  const after = change(before);
  if (after === before && s.sessions[id]) return s;
  return { sessions: { ...s.sessions, [id]: after } };
}

function withMessage(x: SessionState, key: string, change: (m: ChatMessage) => ChatMessage): SessionState {
  const at = x.messages.findIndex((m) => m.key === key);
  if (at === -1) return x;
  const next = change(x.messages[at]!);
  if (next === x.messages[at]) return x;
  const messages = x.messages.slice();
  messages[at] = next;
  return { ...x, messages };
}

/** The chat state after one action. */
export function stepChat(s: ChatState, a: ChatAction): ChatState {
  switch (a.kind) {
    case 'opened':
      if (s.sessions[a.id]) return s;
      return { sessions: { ...s.sessions, [a.id]: { ...emptySession(a.id, 'yes'), fresh: a.fresh } } };
    case 'loading':
      return withSession(s, a.id, (x) => ({ ...x, loaded: 'loading' }));
    case 'loaded':
      return withSession(s, a.id, (x) => ({ ...x, messages: a.messages, omitted: a.omitted, counting: a.counting, loaded: 'yes', loadError: undefined }));
    case 'loadFailed':
      return withSession(s, a.id, (x) => ({ ...x, loaded: 'error', loadError: a.error }));
    case 'older':
      return withSession(s, a.id, (x) => (x.omitted !== a.wasOmitted ? x : { ...x, messages: [...a.messages, ...x.messages], omitted: a.omitted }));
    case 'whole':
      return withSession(s, a.id, (x) => ({ ...x, messages: [...a.messages, ...x.messages.filter((m) => m.local)], omitted: 0, counting: false }));
    case 'appended':
      return withSession(s, a.id, (x) => ({ ...x, loaded: 'yes', messages: [...x.messages, ...a.messages] }));
    case 'removed':
      return withSession(s, a.id, (x) => ({ ...x, messages: x.messages.filter((m) => !a.keys.includes(m.key)) }));
    case 'started':
      return withSession(s, a.id, (x) => ({ ...x, messages: [...x.messages, a.message], running: a.run, roleId: a.run.req?.character_id ?? x.roleId }));
    case 'following':
      return withSession(s, a.id, (x) => ({ ...x, messages: a.messages, omitted: a.omitted, counting: a.counting, loaded: 'yes', loadError: undefined, running: a.run }));
    case 'reply':
      if (!s.sessions[a.id]) return s;
      return withSession(s, a.id, (x) => withMessage(x, a.key, (m) => stepReply(m, a.action)));
    case 'finished':
      if (!s.sessions[a.id]) return s;
      return withSession(s, a.id, (x) => (x.running ? { ...x, running: null } : x));
    case 'queue':
      return withSession(s, a.id, (x) => ({ ...x, queue: a.queue }));
    case 'closing':
      if (!s.sessions[a.id]) return s;
      return withSession(s, a.id, (x) => ({ ...x, closing: true, queue: [] }));
    case 'adopted': {
      const x = s.sessions[a.from];
      if (!x) return s;
      const { [a.from]: _gone, ...rest } = s.sessions;
      return { sessions: { ...rest, [a.to]: { ...x, id: a.to } } };
    }
    case 'dropped': {
      if (!s.sessions[a.id]) return s;
      const { [a.id]: _gone, ...rest } = s.sessions;
      return { sessions: rest };
    }
  }
}

export interface SendContext {
  characterId: string;
  planMode: boolean;
  pets: readonly PetAgentItem[];
  freeRoute: boolean;
  /** The bound model takes no image input: attached images go to it as recognised text. */
  imagesAsText?: boolean;
}

export type StoreNotice =
  | { kind: 'text'; text: string; error?: boolean }
  | { kind: 'stop-failed'; error: string }
  | { kind: 'approval-scope'; scope: 'run_same_command' | 'run_all_commands' }
  | { kind: 'free-route-hint' };

/** What the store needs of the page around it; tests give their own. */
export interface StoreHooks {
  afterTurn?(sessionId: string): void;
  paintDelay?: number;
  /**
   * How long a finished call waits for its turn's last event. The reply and the events travel on
   * separate connections under `--serve`, so the reply can overtake the turn's last events; the
   * core sends `chat-stream-done` before every successful reply, and the listeners stay until it came.
   */
  lastEventWaitMs?: number;
  /** The time, for the approvals' clock (tests give a fixed one). */
  now?: () => number;
  /** FOLLOW_RECHECK_MS for a test. */
  recheckMs?: number;
}

const LAST_EVENT_WAIT_MS = 3000;
/**
 * How often the page asks whether a turn it follows is still running. Not every end sends an
 * event (a failed model call answers only its caller), and the core's word is the one that counts:
 * the turn leaves its registry only after its last write, so its answer is in the log by then.
 */
export const FOLLOW_RECHECK_MS = 2000;

export class ChatStore {
  readonly store: Store<ChatState, ChatAction> = createStore<ChatState, ChatAction>({ sessions: {} }, stepChat);
  private noticeListeners = new Set<(n: StoreNotice) => void>();
  private adoptListeners = new Set<(from: string, to: string) => void>();
  // The end of each session's running turn, for a delete that waits for it.
  private turnEnds = new Map<string, Promise<void>>();
  // The turns this page asked to stop: any other cancel came from elsewhere (a delete, perhaps).
  private stopAsked = new Set<string>();
  // Turns of other windows already looked for in the session on screen.
  private noticed = new Set<string>();
  private ctx: SendContext = { characterId: 'zelvik', planMode: false, pets: [], freeRoute: false };
  // How many counts the core told of, by session, and the subscription that hears them.
  private counted = new Map<string, number>();
  private countsHeard: Promise<void> | null = null;

  constructor(private hooks: StoreHooks = {}) {}

  // ---- subscriptions

  subscribe = (f: () => void): (() => void) => this.store.subscribe(f);
  onNotice(f: (n: StoreNotice) => void): () => void {
    this.noticeListeners.add(f);
    return () => this.noticeListeners.delete(f);
  }
  onAdopt(f: (from: string, to: string) => void): () => void {
    this.adoptListeners.add(f);
    return () => this.adoptListeners.delete(f);
  }
  private notice(n: StoreNotice) {
    this.noticeListeners.forEach((f) => f(n));
  }
  private dispatch(a: ChatAction) {
    this.store.dispatch(a);
  }

  setContext(ctx: Partial<SendContext>) {
    this.ctx = { ...this.ctx, ...ctx };
  }
  context(): Readonly<SendContext> {
    return this.ctx;
  }

  session(id: string | null): SessionState | null {
    return id === null ? null : this.store.get().sessions[id] ?? null;
  }

  private findMessage(id: string, key: string): ChatMessage | undefined {
    return this.session(id)?.messages.find((m) => m.key === key);
  }

  // ---- opening and loading

  /** A new task: its id is made by the page and the core creates it with the first message. */
  openNew(id: string) {
    this.dispatch({ kind: 'opened', id, fresh: true });
  }

  /**
   * Loads the session's last messages unless they are here already (or a turn is writing them).
   * A session shown before is checked again: another window may have written into it since, or
   * run a turn in it now.
   */
  async open(id: string, force = false): Promise<void> {
    const s = this.session(id);
    if (s?.running) return;
    if (s && !force && s.loaded === 'yes' && !s.fresh && !s.closing) return this.recheck(id);
    if (s && !force && (s.loaded === 'yes' || s.loaded === 'loading')) return;
    this.dispatch({ kind: 'loading', id });
    await this.hearCounts();
    const mark = this.countsOf(id);
    const reply = await getSessionDetail(id, OPEN_MESSAGE_LIMIT);
    if (this.session(id)?.running) return;
    if (!reply.ok || !reply.data) {
      this.dispatch({ kind: 'loadFailed', id, error: reply.error ?? REQUEST_FAILED_TEXT });
      return;
    }
    this.showDetail(id, reply.data, mark);
  }

  // The counts the core tells of: a session shown while its log was being counted is read again
  // once it is, so its older messages get their number and their place.
  private hearCounts(): Promise<void> {
    this.countsHeard ??= listen<{ session_id?: unknown }>(MESSAGES_COUNTED_EVENT, (p) => {
      const id = typeof p?.session_id === 'string' ? p.session_id : null;
      if (!id) return;
      this.counted.set(id, this.countsOf(id) + 1);
      if (this.session(id)?.counting) void this.recount(id);
    }).then(
      () => undefined,
      () => {
        this.countsHeard = null;
      },
    );
    return this.countsHeard;
  }

  private countsOf(id: string): number {
    return this.counted.get(id) ?? 0;
  }

  // A session shown before its log was counted, now that it is: the detail again, placed.
  private async recount(id: string): Promise<void> {
    const mark = this.countsOf(id);
    const reply = await getSessionDetail(id, OPEN_MESSAGE_LIMIT);
    const s = this.session(id);
    if (!reply.ok || !reply.data || !s?.counting || s.running || s.closing || s.loaded !== 'yes') return;
    this.showDetail(id, reply.data, mark);
  }

  /** Resolves once the session's older messages are counted (at once when they are, or when it is gone). */
  untilCounted(id: string): Promise<void> {
    return new Promise((resolve) => {
      let off = () => {};
      const check = () => {
        if (this.session(id)?.counting) return;
        off();
        resolve();
      };
      off = this.store.subscribe(check);
      check();
    });
  }

  // A session on screen again: read again only when its log grew elsewhere or a turn runs in it.
  private async recheck(id: string): Promise<void> {
    const reply = await getSessionDetail(id, 1);
    const s = this.session(id);
    if (!reply.ok || !reply.data || !s || s.running || s.closing || s.loaded !== 'yes') return;
    const running = reply.data.running_turn;
    if (running?.request_id && !this.sentHere(running.request_id)) {
      void this.follow(id, running.request_id);
      return;
    }
    // Still being counted: the count is told when done. Counted since, unheard: read again now.
    if (reply.data.omitted_count_pending) return;
    if (s.counting) return this.recount(id);
    // The log's messages as the core counts them for paging: the stored count lags or leads the
    // log (a damaged line, a state write that failed), so a log that grew could go unseen and
    // one that did not was read again at every look.
    const shown = s.omitted + s.messages.filter((m) => !m.local && !m.key.endsWith('-unanswered')).length;
    const inLog = (reply.data.messages_truncated ? reply.data.omitted_message_count : 0) + reply.data.messages.length;
    if (inLog !== shown) await this.open(id, true);
  }

  /**
   * An event of a turn this page neither sent nor follows: the session on screen may be running
   * it, sent from another window. Asked once per turn.
   */
  async noticeTurn(requestId: string, openId: string | null): Promise<void> {
    if (!openId || this.noticed.has(requestId)) return;
    if (Object.values(this.store.get().sessions).some((x) => x.running?.requestId === requestId)) return;
    if (this.noticed.size >= 256) this.noticed.clear();
    this.noticed.add(requestId);
    const s = this.session(openId);
    if (!s || s.running || s.closing || s.fresh || s.loaded !== 'yes') return;
    const reply = await getSessionDetail(openId, 1);
    if (reply.data?.running_turn?.request_id === requestId && !this.session(openId)?.running) void this.follow(openId, requestId);
  }

  /**
   * Whether the core still has the session: false only when it says the session is gone (deleted
   * from another window, the remote bot); null when it could not tell.
   */
  async exists(id: string): Promise<boolean | null> {
    const reply = await getSessionDetail(id, 1);
    if (reply.ok) return true;
    return isMissingSession(reply.error) ? false : null;
  }

  /** The 50 messages before the loaded ones. */
  async loadOlder(id: string): Promise<void> {
    await this.untilCounted(id);
    const s = this.session(id);
    if (!s || s.omitted === 0) return;
    const offset = Math.max(0, s.omitted - PAGE_BACK);
    const limit = s.omitted - offset;
    const reply = await getSessionMessagesPage(id, offset, limit);
    if (!reply.ok || !reply.data) {
      this.notice({ kind: 'text', text: reply.error ?? REQUEST_FAILED_TEXT, error: true });
      return;
    }
    const older = reply.data.messages.map((m, i) => fromLog(m, offset + i));
    this.dispatch({ kind: 'older', id, messages: older, omitted: offset, wasOmitted: s.omitted });
  }

  /** The index of a message in the session's log, for a fork: older ones left out plus its place here. */
  logIndexOf(id: string, key: string): number {
    const s = this.session(id);
    if (!s || s.counting) return -1;
    let n = s.omitted;
    for (const m of s.messages) {
      if (m.key === key) return n;
      // Local exchanges and the page's note of an unanswered question are not lines of the log.
      if (!m.local && !m.key.endsWith('-unanswered')) n++;
    }
    return -1;
  }

  // ---- sending

  /** Sends a typed message, or queues it while the session's turn runs. */
  async send(id: string, text: string, attachments: string[]): Promise<void> {
    if (isScheduleShortcut(text, attachments.length)) {
      await this.scheduleShortcut(id, text);
      return;
    }
    if (!this.session(id)) this.dispatch({ kind: 'opened', id });
    const s = this.session(id)!;
    if (s.closing) return;
    if (s.running) {
      this.dispatch({ kind: 'queue', id, queue: enqueue(s.queue, { id: messageKey('q'), text, attachments }) });
      return;
    }
    await this.runTurn(id, text, attachments);
  }

  private async scheduleShortcut(id: string, text: string) {
    const u = { ...userMessage(text.trim(), []), local: true };
    const a = { ...assistantMessage(''), local: true, stage: 'done' as const };
    this.dispatch({ kind: 'appended', id, messages: [u, a] });
    const reply = await createScheduledTaskFromText(text.trim());
    const body = reply.ok ? scheduleSuccessText(reply.data ?? {}) : scheduleFailureText(reply.error ?? REQUEST_FAILED_TEXT);
    this.dispatch({ kind: 'reply', id, key: a.key, action: { name: 'reply-ended', ending: { ok: true, reply: body, stored: true } } });
    if (reply.ok) signal({ kind: 'sessions-changed' });
  }

  removeQueued(id: string, qid: string) {
    this.dispatch({ kind: 'queue', id, queue: removeQueued(this.queueOf(id), qid) });
  }
  moveQueued(id: string, qid: string, delta: number) {
    this.dispatch({ kind: 'queue', id, queue: moveQueued(this.queueOf(id), qid, delta) });
  }
  clearQueue(id: string) {
    this.dispatch({ kind: 'queue', id, queue: [] });
  }

  /**
   * Sends the question of a failed turn again, under a new request id: the failed answer goes, and
   * the history is what came before the question (other failed turns left out).
   */
  async retry(id: string, key: string): Promise<void> {
    const s = this.session(id);
    if (!s || s.running || s.closing) return;
    const at = s.messages.findIndex((m) => m.key === key);
    const failed = s.messages[at];
    const question = s.messages[at - 1];
    if (!failed?.retryable || question?.role !== 'user') return;
    // The question moves to the end with its new answer, as the log has them.
    const again = userMessage(question.content, question.attachments.slice());
    this.dispatch({ kind: 'removed', id, keys: [key, question.key] });
    this.dispatch({ kind: 'appended', id, messages: [again] });
    const built = failed.request
      ? { req: { ...failed.request, request_id: makeRequestId() }, handedTo: failed.handedTo }
      : this.requestFor(id, question.content, question.attachments, s.messages.slice(0, at - 1));
    await this.stream(id, built.req, built.handedTo);
  }

  private requestFor(id: string, typed: string, attachments: string[], earlier: readonly ChatMessage[]) {
    const { content, typed: shown, dispatch } = applyPetDispatch(typed, this.ctx.pets);
    const req = buildChatRequest({
      content,
      typed: shown,
      attachments,
      sessionId: id,
      characterId: this.ctx.characterId,
      planMode: this.ctx.planMode,
      history: buildHistory(earlier),
      requestId: makeRequestId(),
    });
    const handedTo = dispatch ? [...new Set(dispatch.subTasks.map((t) => t.petId))] : undefined;
    return { req, handedTo };
  }

  private async runTurn(id: string, typed: string, attachments: string[]): Promise<void> {
    const s = this.session(id)!;
    let messages = s.messages;
    // A session opened with only its last messages needs the whole log for the model's history.
    if (s.omitted > 0 || s.counting) {
      const full = await getSessionDetail(id);
      if (full.ok && full.data) {
        messages = full.data.messages.map((m, i) => fromLog(m, i));
        this.dispatch({ kind: 'whole', id, messages });
      } else if (s.messages.length === 0) {
        this.notice({ kind: 'text', text: FULL_HISTORY_FAILED_TEXT, error: true });
        return;
      }
    }
    const { req, handedTo } = this.requestFor(id, typed, attachments, messages);
    const u = userMessage(typed.trim() === '' ? req.content : typed, attachments.slice());
    if (this.ctx.imagesAsText && attachments.some(isImagePath)) u.imagesAsText = true;
    this.dispatch({ kind: 'appended', id, messages: [u] });
    await this.stream(id, req, handedTo);
  }

  private stream(id: string, req: ChatAssistantRequest, handedTo?: string[]): Promise<void> {
    const end = this.runStream(id, req, handedTo);
    this.turnEnds.set(id, end);
    return end;
  }

  private async runStream(id: string, req: ChatAssistantRequest, handedTo?: string[]): Promise<void> {
    const requestId = req.request_id;
    const a = assistantMessage(requestId);
    if (handedTo?.length) a.handedTo = handedTo;
    this.dispatch({ kind: 'started', id, message: a, run: { requestId, messageKey: a.key, req } });
    // The session the turn writes into; the core may answer under another id.
    let at = id;
    const step = (action: ReplyAction) => this.dispatch({ kind: 'reply', id: at, key: a.key, action });

    // Subscribe first, so no event of the turn can be missed.
    const feed = this.feed(requestId, step);
    let turn: TurnStream;
    try {
      turn = await TurnStream.listen(requestId, feed);
    } catch (err) {
      step({ name: 'reply-ended', ending: { ok: false, error: err instanceof Error ? err.message : REQUEST_FAILED_TEXT } });
      this.dispatch({ kind: 'finished', id });
      this.next(id);
      return;
    }

    const reply = await chatAssistantStream(req);
    if (reply.ok) await turn.untilEnded(this.hooks.lastEventWaitMs ?? LAST_EVENT_WAIT_MS);
    turn.stop();
    feed.flush();

    const data = reply.data;
    if (!reply.ok && !data && isInputRefusal(reply.error) && this.giveBack(id, a.key, reply.error!)) {
      this.dispatch({ kind: 'finished', id });
      this.turnEnds.delete(id);
      this.stopAsked.delete(requestId);
      this.next(id);
      return;
    }
    if (data?.session_id && data.session_id !== id) at = this.adopt(id, data.session_id);
    // The answer takes what the core kept: the streamed text of a retried call is replaced.
    step({
      name: 'reply-ended',
      ending: {
        ok: reply.ok,
        reply: data?.reply ?? null,
        error: reply.error,
        errorKind: reply.error_kind,
        cancelled: data?.cancelled ?? false,
        model: data?.model,
        usagePrompt: data?.usage_prompt_tokens,
        usageCompletion: data?.usage_completion_tokens,
        request: req,
      },
    });
    this.dispatch({ kind: 'finished', id: at });
    if (this.turnEnds.get(id)) this.turnEnds.delete(id);
    // Deleted elsewhere while the turn ran (another window, the remote bot): the core stopped the
    // turn before the folder went; the page lets the session go as a delete here would.
    const stoppedHere = this.stopAsked.delete(requestId);
    if (!reply.ok && isMissingSession(reply.error)) {
      signal({ kind: 'session-removed', sessionId: at });
      return;
    }
    if (data?.cancelled && !stoppedHere && (await this.exists(at)) === false) {
      signal({ kind: 'session-removed', sessionId: at });
      return;
    }
    signal({ kind: 'sessions-changed' });
    if (reply.ok) this.hooks.afterTurn?.(at);
    this.next(at);
  }

  /**
   * A message the core refused before it kept anything (too long, empty): its question and
   * answer leave the screen and the text goes back into the session's draft with the refusal, so
   * nothing typed is lost and no session shows that the core does not have. False when the
   * question is not there to give back.
   */
  private giveBack(id: string, answerKey: string, error: string): boolean {
    const messages = this.session(id)?.messages ?? [];
    const at = messages.findIndex((m) => m.key === answerKey);
    const question = messages[at - 1];
    if (at < 1 || question?.role !== 'user') return false;
    this.dispatch({ kind: 'removed', id, keys: [question.key, answerKey] });
    const text = question.content === ATTACHMENTS_ONLY_TEXT && question.attachments.length > 0 ? '' : question.content;
    returnToDraft(id, { text, attachments: question.attachments }, error);
    return true;
  }

  // What a turn's events do to its answer (turnStream.ts), with this page's clock and hint.
  private feed(requestId: string, step: (action: ReplyAction) => void) {
    return turnFeed(requestId, step, {
      paintDelay: this.hooks.paintDelay,
      now: () => this.hooks.now?.() ?? Date.now(),
      freeRouteHint: () => {
        if (!this.ctx.freeRoute) return false;
        this.notice({ kind: 'free-route-hint' });
        return true;
      },
    });
  }

  /** Whether this page sent the turn (it follows its own turns through their call). */
  private sentHere(requestId: string): boolean {
    return Object.values(this.store.get().sessions).some((x) => x.running?.req && x.running.requestId === requestId);
  }

  // ---- a turn sent elsewhere

  /**
   * The session runs a turn this page did not send: its events are listened to first, then the
   * session is read again, so the answer so far is the core's list of the turn's events and the
   * live ones after it. The turn is followed until the core no longer lists it.
   */
  private async follow(id: string, requestId: string): Promise<void> {
    let turn: TurnStream;
    try {
      turn = await TurnStream.listen(requestId);
    } catch (err) {
      this.dispatch({ kind: 'loadFailed', id, error: err instanceof Error ? err.message : REQUEST_FAILED_TEXT });
      return;
    }
    await this.hearCounts();
    const mark = this.countsOf(id);
    const reply = await getSessionDetail(id, OPEN_MESSAGE_LIMIT);
    if (this.session(id)?.running || !this.session(id)) {
      turn.stop();
      return;
    }
    if (!reply.ok || !reply.data) {
      turn.stop();
      this.dispatch({ kind: 'loadFailed', id, error: reply.error ?? REQUEST_FAILED_TEXT });
      return;
    }
    const running = reply.data.running_turn;
    if (!running || running.request_id !== requestId) {
      // It ended meanwhile (or another began): the log as it is now.
      turn.stop();
      this.showDetail(id, reply.data, mark);
      return;
    }
    const { omitted, counting } = placedOf(reply.data);
    const messages = markUnanswered(reply.data.messages.map((m, i) => fromLog(m, omitted + i)), true);
    const a = assistantMessage(requestId);
    const run: RunningTurn = { requestId, messageKey: a.key };
    this.dispatch({ kind: 'following', id, run, omitted, counting, messages: [...messages, a] });
    const step = (action: ReplyAction) => this.dispatch({ kind: 'reply', id, key: a.key, action });
    const feed = this.feed(requestId, step);
    // The turn so far, as the core kept it, then what came live after it.
    turn.follow(feed, running.events ?? []);

    const end = this.lookUntilGone(id, requestId, turn, feed);
    this.turnEnds.set(id, end);
    await end;
    if (this.turnEnds.get(id) === end) this.turnEnds.delete(id);
  }

  // A followed turn's session looked at again until the core no longer lists the turn: then its
  // answer in its place, as the log keeps it.
  private async lookUntilGone(id: string, requestId: string, turn: TurnStream, feed: TurnFeed): Promise<void> {
    const recheckMs = this.hooks.recheckMs ?? FOLLOW_RECHECK_MS;
    for (;;) {
      await turn.untilNextLook(recheckMs);
      if (this.session(id)?.running?.requestId !== requestId) break;
      const told = this.countsOf(id);
      const now = await getSessionDetail(id, OPEN_MESSAGE_LIMIT);
      if (this.session(id)?.running?.requestId !== requestId) break;
      if (!now.ok || !now.data) {
        if (!isMissingSession(now.error)) continue;
        // Deleted elsewhere: the page lets it go as a delete here would.
        turn.stop();
        this.dispatch({ kind: 'finished', id });
        signal({ kind: 'session-removed', sessionId: id });
        return;
      }
      if (now.data.running_turn?.request_id === requestId) continue;
      turn.stop();
      feed.flush();
      this.dispatch({ kind: 'finished', id });
      // The answer in its place, as the log keeps it.
      this.showDetail(id, now.data, told);
      signal({ kind: 'sessions-changed' });
      this.next(id);
      return;
    }
    // Let go here (the session dropped, or a turn of this page's own took its place).
    turn.stop();
    feed.flush();
  }

  // A session's detail on screen: its log, or the turn it runs followed when this page did not send it.
  // `mark` is how many counts of the session had been told when the detail was asked: one told
  // since came before this answer, which was made before it, so the session is read again.
  private showDetail(id: string, d: SessionDetail, mark?: number) {
    const running = d.running_turn;
    if (running?.request_id && !this.sentHere(running.request_id)) {
      void this.follow(id, running.request_id);
      return;
    }
    const { omitted, counting } = placedOf(d);
    this.dispatch({ kind: 'loaded', id, messages: markUnanswered(d.messages.map((m, i) => fromLog(m, omitted + i)), !!running), omitted, counting });
    if (counting && mark !== undefined && this.countsOf(id) !== mark) void this.recount(id);
  }

  private next(id: string) {
    const s = this.session(id);
    if (!s || s.running || s.closing) return;
    const [q, rest] = takeNext(s.queue);
    if (!q) return;
    this.dispatch({ kind: 'queue', id, queue: rest });
    void this.runTurn(id, q.text, q.attachments);
  }

  // The core answered under another session id: the state moves there.
  private adopt(from: string, to: string): string {
    if (!this.session(from)) return to;
    this.dispatch({ kind: 'adopted', from, to });
    moveDraft(from, to);
    this.adoptListeners.forEach((f) => f(from, to));
    return to;
  }

  // ---- stopping, approvals, questions

  isRunning(id: string): boolean {
    return !!this.session(id)?.running;
  }

  async stop(id: string): Promise<void> {
    const run = this.session(id)?.running;
    const before = run ? this.findMessage(id, run.messageKey) : undefined;
    if (!run || !before || before.stage === 'done' || before.stage === 'error' || before.stage === 'cancelled') {
      this.notice({ kind: 'text', text: STOP_NOT_NEEDED_TEXT });
      return;
    }
    const key = run.messageKey;
    this.dispatch({ kind: 'reply', id, key, action: { name: 'reply-stopping' } });
    this.stopAsked.add(run.requestId);
    const reply = await cancelChatAssistantStream(run.requestId);
    if (!reply.ok) {
      this.stopAsked.delete(run.requestId);
      // The turn goes on as it was.
      this.dispatch({ kind: 'reply', id, key, action: { name: 'reply-stop-failed', stage: before.stage } });
      for (const [callId, c] of Object.entries(before.tools)) {
        if (c.status === 'waiting' || c.status === 'running') {
          this.dispatch({ kind: 'reply', id, key, action: { name: 'reply-card', callId, change: { status: c.status, rejectReason: c.rejectReason } } });
        }
      }
      this.notice({ kind: 'stop-failed', error: reply.error ?? REQUEST_FAILED_TEXT });
    }
  }

  async approve(id: string, key: string, callId: string, scope: ApprovalScope = 'once'): Promise<void> {
    const m = this.findMessage(id, key);
    if (!m?.requestId) return;
    const approvalNote = scope === 'once' ? undefined : scope;
    const before = m.tools[callId]?.approvalNote;
    // The grant is on the card before the answer leaves: the turn's next events (a repeat of the
    // command asking again) can arrive before this call's reply, and they read it.
    if (approvalNote) this.dispatch({ kind: 'reply', id, key, action: { name: 'reply-card', callId, change: { approvalNote } } });
    const reply = await approveToolCall(m.requestId, callId, scope);
    if (reply.ok) {
      const now = this.findMessage(id, key)?.tools[callId]?.status;
      const change = { status: now === 'waiting' ? ('running' as const) : now, approvalNote };
      this.dispatch({ kind: 'reply', id, key, action: { name: 'reply-card', callId, change } });
      if (scope !== 'once') this.notice({ kind: 'approval-scope', scope });
    } else {
      if (approvalNote) this.dispatch({ kind: 'reply', id, key, action: { name: 'reply-card', callId, change: { approvalNote: before } } });
      this.answerFailed(id, key, callId, reply.error ?? REQUEST_FAILED_TEXT);
    }
  }

  async reject(id: string, key: string, callId: string): Promise<void> {
    const m = this.findMessage(id, key);
    if (!m?.requestId) return;
    const reply = await rejectToolCall(m.requestId, callId);
    if (reply.ok) {
      if (this.findMessage(id, key)?.tools[callId]?.status === 'waiting') {
        this.dispatch({ kind: 'reply', id, key, action: { name: 'reply-card', callId, change: { status: 'rejected', rejectReason: 'user_rejected' } } });
      }
    } else this.answerFailed(id, key, callId, reply.error ?? REQUEST_FAILED_TEXT);
  }

  private answerFailed(id: string, key: string, callId: string, error: string) {
    if (isApprovalExpired(error)) {
      this.dispatch({ kind: 'reply', id, key, action: { name: 'reply-card', callId, change: { status: 'timeout', rejectReason: 'timeout' } } });
    } else this.notice({ kind: 'text', text: error, error: true });
  }

  async answer(id: string, key: string, callId: string, text: string, pet: boolean): Promise<boolean> {
    const m = this.findMessage(id, key);
    if (!m?.requestId) return false;
    const reply = pet ? await respondToPetClarification(m.requestId, callId, text) : await respondToClarification(m.requestId, callId, text);
    if (reply.ok) {
      this.dispatch({ kind: 'reply', id, key, action: { name: 'reply-clarification', callId, change: { answered: text.trim() } } });
      return true;
    }
    const error = reply.error ?? REQUEST_FAILED_TEXT;
    if (isApprovalExpired(error)) this.dispatch({ kind: 'reply', id, key, action: { name: 'reply-clarification', callId, change: { timedOut: true } } });
    else this.notice({ kind: 'text', text: error, error: true });
    return false;
  }

  /**
   * Before a delete: nothing more is sent into the session. The core's delete stops a turn still
   * running in it and waits for its end before the folder goes (and says the session is gone from
   * the delete's start, so every other window lets it go); this gives that end, to wait for.
   */
  close(id: string): Promise<void> {
    const s = this.session(id);
    if (!s) return Promise.resolve();
    this.dispatch({ kind: 'closing', id });
    if (!s.running) return Promise.resolve();
    this.stopAsked.add(s.running.requestId);
    return this.turnEnds.get(id) ?? Promise.resolve();
  }

  /**
   * Before an archive: nothing more is sent into the session, and its running turn is cancelled
   * and waited for, so the turn's last write comes before the session is put away.
   */
  async settle(id: string): Promise<void> {
    const run = this.session(id)?.running;
    const ended = this.close(id);
    if (!run) return;
    await cancelChatAssistantStream(run.requestId);
    await ended;
  }

  /** A session deleted or archived: its queue goes, a turn still running is cancelled. */
  async drop(id: string): Promise<void> {
    const s = this.session(id);
    if (!s) return;
    const run = s.running;
    this.dispatch({ kind: 'dropped', id });
    if (!run) return;
    this.stopAsked.add(run.requestId);
    await cancelChatAssistantStream(run.requestId);
  }

  queueOf(id: string): readonly QueuedMessage[] {
    return this.session(id)?.queue ?? [];
  }
}

/** After each finished turn the cat game counts the message; its failures are not the chat's. */
export function countChatForCats(): void {
  const ignore = () => undefined;
  purrnestAddPoints({ amount: 2, reason: 'chat_message' }).catch(ignore);
  purrnestUpdateDailyTask({ task_id: 'chat_msg_5', amount: 1 }).catch(ignore);
  purrnestUpdateDailyTask({ task_id: 'chat_msg_15', amount: 1 }).catch(ignore);
}
