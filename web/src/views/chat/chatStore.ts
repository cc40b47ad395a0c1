// The chat screen's state outside React: every open session's messages, its running turn and its
// queue. A turn keeps running when the user switches to another session; its events still update
// the session they belong to.

import { REQUEST_FAILED_TEXT } from '../../lib/invoke';
import { purrnestAddPoints, purrnestUpdateDailyTask } from '../../lib/commands/purrnest';
import { isImagePath } from './attachmentPaths';
import { listenForRequest } from '../../lib/events';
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
import type { PetAgentItem } from '../../lib/types/settings';
import type { Unlisten } from '../../lib/types/command';
import { signal } from '../../lib/pageBus';
import {
  buildChatRequest,
  buildHistory,
  FULL_HISTORY_FAILED_TEXT,
  isApprovalExpired,
  isScheduleShortcut,
  makeRequestId,
  NO_REPLY_TEXT,
  scheduleFailureText,
  scheduleSuccessText,
  STOP_NOT_NEEDED_TEXT,
} from './chatRequest';
import { applyPetDispatch } from './petDispatch';
import { enqueue, moveQueued, removeQueued, takeNext, type Queue, type QueuedMessage } from './queue';
import { readStreamEvent, STREAM_EVENTS, type ChatStreamEvent } from './streamEvents';
import {
  applyChatEvent,
  assistantMessage,
  cancelOpenCards,
  fromLog,
  markUnanswered,
  messageKey,
  setCard,
  setClarification,
  userMessage,
  type ChatMessage,
} from './turn';

export const PAINT_MS = 48;
export const OPEN_MESSAGE_LIMIT = 200;

/** The core's answer for a session that is not (or no longer) there. */
export function isMissingSession(error: string | null | undefined): boolean {
  return /^会话(未找到|不存在)/.test(error ?? '');
}
const PAGE_BACK = 50;

export { STREAM_EVENTS } from './streamEvents';

export interface RunningTurn {
  requestId: string;
  messageKey: string;
  req: ChatAssistantRequest;
}

export interface SessionState {
  id: string;
  messages: ChatMessage[];
  /** Older messages of the log not loaded into the view. */
  omitted: number;
  loaded: 'no' | 'loading' | 'yes' | 'error';
  loadError?: string;
  running: RunningTurn | null;
  queue: Queue;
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
}

const LAST_EVENT_WAIT_MS = 3000;

function emptySession(id: string, loaded: SessionState['loaded'] = 'no'): SessionState {
  return { id, messages: [], omitted: 0, loaded, running: null, queue: [] };
}

export class ChatStore {
  private sessions = new Map<string, SessionState>();
  private listeners = new Set<() => void>();
  private noticeListeners = new Set<(n: StoreNotice) => void>();
  private version = 0;
  private ctx: SendContext = { characterId: 'zelvik', planMode: false, pets: [], freeRoute: false };

  constructor(private hooks: StoreHooks = {}) {}

  // ---- subscriptions

  subscribe = (f: () => void): (() => void) => {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  };
  getVersion = (): number => this.version;
  onNotice(f: (n: StoreNotice) => void): () => void {
    this.noticeListeners.add(f);
    return () => this.noticeListeners.delete(f);
  }
  private notice(n: StoreNotice) {
    this.noticeListeners.forEach((f) => f(n));
  }
  private changed() {
    this.version++;
    this.listeners.forEach((f) => f());
  }

  setContext(ctx: Partial<SendContext>) {
    this.ctx = { ...this.ctx, ...ctx };
  }

  session(id: string | null): SessionState | null {
    return id === null ? null : this.sessions.get(id) ?? null;
  }

  private update(id: string, change: (s: SessionState) => SessionState) {
    const s = this.sessions.get(id) ?? emptySession(id);
    this.sessions.set(id, change(s));
    this.changed();
  }

  private updateMessage(id: string, key: string, change: (m: ChatMessage) => ChatMessage) {
    const s = this.sessions.get(id);
    if (!s) return;
    const at = s.messages.findIndex((m) => m.key === key);
    if (at === -1) return;
    const next = change(s.messages[at]!);
    if (next === s.messages[at]) return;
    const messages = s.messages.slice();
    messages[at] = next;
    this.sessions.set(id, { ...s, messages });
    this.changed();
  }

  private findMessage(id: string, key: string): ChatMessage | undefined {
    return this.sessions.get(id)?.messages.find((m) => m.key === key);
  }

  // ---- opening and loading

  /** A new task: its id is made by the page and the core creates it with the first message. */
  openNew(id: string) {
    if (!this.sessions.has(id)) this.update(id, () => emptySession(id, 'yes'));
  }

  /** Loads the session's last messages unless they are here already (or a turn is writing them). */
  async open(id: string, force = false): Promise<void> {
    const s = this.sessions.get(id);
    if (s && !force && (s.loaded === 'yes' || s.loaded === 'loading')) return;
    if (s?.running) return;
    this.update(id, (x) => ({ ...x, loaded: 'loading' }));
    const reply = await getSessionDetail(id, OPEN_MESSAGE_LIMIT);
    const now = this.sessions.get(id);
    if (now?.running) return;
    if (!reply.ok || !reply.data) {
      this.update(id, (x) => ({ ...x, loaded: 'error', loadError: reply.error ?? REQUEST_FAILED_TEXT }));
      return;
    }
    const d = reply.data;
    const omitted = d.messages_truncated ? d.omitted_message_count : 0;
    const messages = markUnanswered(d.messages.map((m, i) => fromLog(m, omitted + i)));
    this.update(id, (x) => ({ ...x, messages, omitted, loaded: 'yes', loadError: undefined }));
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
    const s = this.sessions.get(id);
    if (!s || s.omitted === 0) return;
    const offset = Math.max(0, s.omitted - PAGE_BACK);
    const limit = s.omitted - offset;
    const reply = await getSessionMessagesPage(id, offset, limit);
    if (!reply.ok || !reply.data) {
      this.notice({ kind: 'text', text: reply.error ?? REQUEST_FAILED_TEXT, error: true });
      return;
    }
    const older = reply.data.messages.map((m, i) => fromLog(m, offset + i));
    this.update(id, (x) => (x.omitted !== s.omitted ? x : { ...x, messages: [...older, ...x.messages], omitted: offset }));
  }

  /** The index of a message in the session's log, for a fork: older ones left out plus its place here. */
  logIndexOf(id: string, key: string): number {
    const s = this.sessions.get(id);
    if (!s) return -1;
    let n = s.omitted;
    for (const m of s.messages) {
      if (m.key === key) return n;
      if (!m.local) n++;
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
    const s = this.sessions.get(id) ?? emptySession(id, 'yes');
    if (!this.sessions.has(id)) this.sessions.set(id, s);
    if (s.running) {
      this.update(id, (x) => ({ ...x, queue: enqueue(x.queue, { id: messageKey('q'), text, attachments }) }));
      return;
    }
    await this.runTurn(id, text, attachments);
  }

  private async scheduleShortcut(id: string, text: string) {
    const u = { ...userMessage(text.trim(), []), local: true };
    const a = { ...assistantMessage(''), local: true, stage: 'done' as const };
    this.update(id, (x) => ({ ...x, loaded: x.loaded === 'no' ? 'yes' : x.loaded, messages: [...x.messages, u, a] }));
    const reply = await createScheduledTaskFromText(text.trim());
    const body = reply.ok ? scheduleSuccessText(reply.data ?? {}) : scheduleFailureText(reply.error ?? REQUEST_FAILED_TEXT);
    this.updateMessage(id, a.key, (m) => ({ ...m, content: body, segments: [{ kind: 'text', text: body }] }));
    if (reply.ok) signal({ kind: 'sessions-changed' });
  }

  removeQueued(id: string, qid: string) {
    this.update(id, (x) => ({ ...x, queue: removeQueued(x.queue, qid) }));
  }
  moveQueued(id: string, qid: string, delta: number) {
    this.update(id, (x) => ({ ...x, queue: moveQueued(x.queue, qid, delta) }));
  }
  clearQueue(id: string) {
    this.update(id, (x) => ({ ...x, queue: [] }));
  }

  /**
   * Sends the question of a failed turn again, under a new request id: the failed answer goes, and
   * the history is what came before the question (other failed turns left out).
   */
  async retry(id: string, key: string): Promise<void> {
    const s = this.sessions.get(id);
    if (!s || s.running) return;
    const at = s.messages.findIndex((m) => m.key === key);
    const failed = s.messages[at];
    const question = s.messages[at - 1];
    if (!failed?.retryable || question?.role !== 'user') return;
    // The question moves to the end with its new answer, as the log has them.
    const again = userMessage(question.content, question.attachments.slice());
    this.update(id, (x) => ({ ...x, messages: [...x.messages.filter((m) => m.key !== key && m.key !== question.key), again] }));
    const req = failed.request
      ? { ...failed.request, request_id: makeRequestId() }
      : this.requestFor(id, question.content, question.attachments, s.messages.slice(0, at - 1));
    await this.stream(id, req);
  }

  private requestFor(id: string, typed: string, attachments: string[], earlier: readonly ChatMessage[]): ChatAssistantRequest {
    const { content, typed: shown } = applyPetDispatch(typed, this.ctx.pets);
    return buildChatRequest({
      content,
      typed: shown,
      attachments,
      sessionId: id,
      characterId: this.ctx.characterId,
      planMode: this.ctx.planMode,
      history: buildHistory(earlier),
      requestId: makeRequestId(),
    });
  }

  private async runTurn(id: string, typed: string, attachments: string[]): Promise<void> {
    const s = this.sessions.get(id)!;
    let messages = s.messages;
    // A session opened with only its last messages needs the whole log for the model's history.
    if (s.omitted > 0) {
      const full = await getSessionDetail(id);
      if (full.ok && full.data) {
        messages = full.data.messages.map((m, i) => fromLog(m, i));
        const local = s.messages.filter((m) => m.local);
        this.update(id, (x) => ({ ...x, messages: [...messages, ...local], omitted: 0 }));
      } else if (s.messages.length === 0) {
        this.notice({ kind: 'text', text: FULL_HISTORY_FAILED_TEXT, error: true });
        return;
      }
    }
    const req = this.requestFor(id, typed, attachments, messages);
    const u = userMessage(typed.trim() === '' ? req.content : typed, attachments.slice());
    if (this.ctx.imagesAsText && attachments.some(isImagePath)) u.imagesAsText = true;
    this.update(id, (x) => ({ ...x, loaded: 'yes', messages: [...x.messages, u] }));
    await this.stream(id, req);
  }

  private async stream(id: string, req: ChatAssistantRequest): Promise<void> {
    const requestId = req.request_id;
    const a = assistantMessage(requestId);
    this.update(id, (x) => ({ ...x, messages: [...x.messages, a], running: { requestId, messageKey: a.key, req } }));

    let pending = '';
    let timer: ReturnType<typeof setTimeout> | null = null;
    let sawError = false;
    let failedInRow = 0;
    let hinted = false;
    let sawEnd = false;
    let endSeen = () => {};
    const flush = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (pending === '') return;
      const text = pending;
      pending = '';
      this.updateMessage(id, a.key, (m) => applyChatEvent(m, { name: 'chat-stream-chunk', payload: { request_id: requestId, chunk: text } }));
    };
    const onEvent = (event: ChatStreamEvent) => {
      if (event.name === 'chat-stream-chunk') {
        pending += event.payload.chunk;
        // Chunks are painted together, at most every 48 ms.
        timer ??= setTimeout(flush, this.hooks.paintDelay ?? PAINT_MS);
        return;
      }
      flush();
      if (event.name === 'chat-stream-error') sawError = true;
      if (event.name === 'chat-stream-error' || event.name === 'chat-stream-done') {
        sawEnd = true;
        // After this event's own update below.
        queueMicrotask(() => endSeen());
      }
      if (event.name === 'chat-stream-tool-result') {
        failedInRow = event.payload.success ? 0 : failedInRow + 1;
        if (failedInRow >= 3 && this.ctx.freeRoute && !hinted) {
          hinted = true;
          this.notice({ kind: 'free-route-hint' });
        }
      }
      this.updateMessage(id, a.key, (m) => applyChatEvent(m, event));
    };

    // Subscribe first, so no event of the turn can be missed.
    const unlistens: Unlisten[] = [];
    try {
      for (const name of STREAM_EVENTS) {
        unlistens.push(
          await listenForRequest(name, requestId, (payload) => {
            // Unknown or malformed payloads are dropped here, before they can touch the turn.
            const event = readStreamEvent({ name, payload });
            if (event) onEvent(event);
          }),
        );
      }
    } catch (err) {
      unlistens.forEach((u) => u());
      this.finishWithError(id, a.key, err instanceof Error ? err.message : REQUEST_FAILED_TEXT);
      return;
    }

    const reply = await chatAssistantStream(req);
    if (reply.ok && !sawEnd) {
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, this.hooks.lastEventWaitMs ?? LAST_EVENT_WAIT_MS);
        endSeen = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
    unlistens.forEach((u) => u());
    flush();

    const data = reply.data;
    let sessionId = id;
    if (data?.session_id && data.session_id !== id) sessionId = this.adopt(id, data.session_id);
    this.updateMessage(sessionId, a.key, (m0) => {
      let m: ChatMessage = { ...m0, model: data?.model ?? undefined, request: req };
      if (data?.usage_prompt_tokens != null) m.usagePrompt = data.usage_prompt_tokens;
      if (data?.usage_completion_tokens != null) m.usageCompletion = data.usage_completion_tokens;
      if (data?.cancelled) {
        return { ...cancelOpenCards(m), stage: 'cancelled', note: 'stopped' };
      }
      if (!reply.ok || m.stage === 'error') {
        // One error per failed answer: the event's when one came, else the reply's. The reply's
        // text of a failed turn only repeats that error, so it is not shown beside it.
        const error = sawError && m.error ? m.error : reply.error ?? m.error ?? REQUEST_FAILED_TEXT;
        return { ...cancelOpenCards(m), stage: 'error', error, retryable: true };
      }
      const text = data?.reply ?? '';
      if (text !== '') {
        m.content = text;
        if (!m.segments.some((seg) => seg.kind === 'text')) m.segments = [...m.segments, { kind: 'text', text }];
      }
      if (text === '') return { ...m, stage: 'error', error: NO_REPLY_TEXT, retryable: true };
      m = cancelOpenCards(m);
      return { ...m, stage: 'done' };
    });
    this.update(sessionId, (x) => ({ ...x, running: null }));
    signal({ kind: 'sessions-changed' });
    if (reply.ok) this.hooks.afterTurn?.(sessionId);
    this.next(sessionId);
  }

  private finishWithError(id: string, key: string, error: string) {
    this.updateMessage(id, key, (m) => ({ ...m, stage: 'error', error, retryable: true }));
    this.update(id, (x) => ({ ...x, running: null }));
    this.next(id);
  }

  private next(id: string) {
    const s = this.sessions.get(id);
    if (!s || s.running) return;
    const [q, rest] = takeNext(s.queue);
    if (!q) return;
    this.update(id, (x) => ({ ...x, queue: rest }));
    void this.runTurn(id, q.text, q.attachments);
  }

  // The core answered under another session id: the state moves there.
  private adopt(from: string, to: string): string {
    const s = this.sessions.get(from);
    if (!s) return to;
    this.sessions.delete(from);
    this.sessions.set(to, { ...s, id: to });
    this.changed();
    this.adoptListeners.forEach((f) => f(from, to));
    return to;
  }
  private adoptListeners = new Set<(from: string, to: string) => void>();
  onAdopt(f: (from: string, to: string) => void): () => void {
    this.adoptListeners.add(f);
    return () => this.adoptListeners.delete(f);
  }

  // ---- stopping, approvals, questions

  isRunning(id: string): boolean {
    return !!this.sessions.get(id)?.running;
  }

  async stop(id: string): Promise<void> {
    const s = this.sessions.get(id);
    const run = s?.running;
    const before = run ? this.findMessage(id, run.messageKey) : undefined;
    if (!run || !before || before.stage === 'done' || before.stage === 'error' || before.stage === 'cancelled') {
      this.notice({ kind: 'text', text: STOP_NOT_NEEDED_TEXT });
      return;
    }
    this.updateMessage(id, run.messageKey, (m) => ({ ...cancelOpenCards(m), stage: 'stopping' }));
    const reply = await cancelChatAssistantStream(run.requestId);
    if (!reply.ok) {
      // The turn goes on as it was.
      this.updateMessage(id, run.messageKey, (m) => (m.stage === 'stopping' ? { ...before, segments: m.segments, content: m.content } : m));
      this.notice({ kind: 'stop-failed', error: reply.error ?? REQUEST_FAILED_TEXT });
    }
  }

  private turnOf(id: string, key: string): ChatMessage | undefined {
    return this.findMessage(id, key);
  }

  async approve(id: string, key: string, callId: string, scope: ApprovalScope = 'once'): Promise<void> {
    const m = this.turnOf(id, key);
    if (!m?.requestId) return;
    const reply = await approveToolCall(m.requestId, callId, scope);
    if (reply.ok) {
      this.updateMessage(id, key, (x) =>
        setCard(x, callId, {
          status: x.tools[callId]?.status === 'waiting' ? 'running' : x.tools[callId]?.status,
          approvalNote: scope === 'once' ? undefined : scope,
        }),
      );
      if (scope !== 'once') this.notice({ kind: 'approval-scope', scope });
    } else this.answerFailed(id, key, callId, reply.error ?? REQUEST_FAILED_TEXT);
  }

  async reject(id: string, key: string, callId: string): Promise<void> {
    const m = this.turnOf(id, key);
    if (!m?.requestId) return;
    const reply = await rejectToolCall(m.requestId, callId);
    if (reply.ok) {
      this.updateMessage(id, key, (x) =>
        x.tools[callId]?.status === 'waiting' ? setCard(x, callId, { status: 'rejected', rejectReason: 'user_rejected' }) : x,
      );
    } else this.answerFailed(id, key, callId, reply.error ?? REQUEST_FAILED_TEXT);
  }

  private answerFailed(id: string, key: string, callId: string, error: string) {
    if (isApprovalExpired(error)) this.updateMessage(id, key, (x) => setCard(x, callId, { status: 'timeout', rejectReason: 'timeout' }));
    else this.notice({ kind: 'text', text: error, error: true });
  }

  async answer(id: string, key: string, callId: string, text: string, pet: boolean): Promise<boolean> {
    const m = this.turnOf(id, key);
    if (!m?.requestId) return false;
    const reply = pet ? await respondToPetClarification(m.requestId, callId, text) : await respondToClarification(m.requestId, callId, text);
    if (reply.ok) {
      this.updateMessage(id, key, (x) => setClarification(x, callId, { answered: text.trim() }));
      return true;
    }
    const error = reply.error ?? REQUEST_FAILED_TEXT;
    if (isApprovalExpired(error)) this.updateMessage(id, key, (x) => setClarification(x, callId, { timedOut: true }));
    else this.notice({ kind: 'text', text: error, error: true });
    return false;
  }

  /** A session deleted or archived elsewhere: its queue goes, its running turn is cancelled. */
  async drop(id: string): Promise<void> {
    const s = this.sessions.get(id);
    if (!s) return;
    const run = s.running;
    this.sessions.delete(id);
    this.changed();
    if (run) await cancelChatAssistantStream(run.requestId);
  }

  /** Every session's cached state goes (all sessions were cleared). */
  queueOf(id: string): readonly QueuedMessage[] {
    return this.sessions.get(id)?.queue ?? [];
  }
}

/** After each finished turn the cat game counts the message; its failures are not the chat's. */
export function countChatForCats(): void {
  const ignore = () => undefined;
  purrnestAddPoints({ amount: 2, reason: 'chat_message' }).catch(ignore);
  purrnestUpdateDailyTask({ task_id: 'chat_msg_5', amount: 1 }).catch(ignore);
  purrnestUpdateDailyTask({ task_id: 'chat_msg_15', amount: 1 }).catch(ignore);
}
