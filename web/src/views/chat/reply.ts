// The one model of an assistant's reply. Every change to a reply goes through stepReply: the
// `chat-stream-*` events while it streams, the page's own steps (a stop asked for, an approval
// answered), and its end, when the turn's call returns with the text the core kept. A reply read
// back from the session's log is built the same way: its stored segments replayed as the events
// that made them, then ended with the stored text, so a reply looks the same live and reloaded.

import { REQUEST_FAILED_TEXT } from '../../lib/invoke';
import type { ChatAssistantRequest } from '../../lib/types/chat';
import type { SessionMessage } from '../../lib/types/session';
import { NO_REPLY_TEXT } from './chatRequest';
import { MODEL_FAILURE_LEAD } from './coreErrors';
import { num, str, type ChatStreamEvent } from './streamEvents';
import {
  applyChatEvent,
  assistantMessage,
  cancelOpenCards,
  setCard,
  setClarification,
  type ChatMessage,
  type Clarification,
  type Segment,
  type ToolCard,
} from './turn';

/** How a turn ended, as its call's reply (or the stored line) says. */
export interface ReplyEnding {
  /** The call succeeded (a stored line: always). */
  ok: boolean;
  /** The reply text the core kept. */
  reply?: string | null;
  /** The call's error, when it failed. */
  error?: string | null;
  /** Its kind, where the core named one (a stored line: its `turn_error_kind`). */
  errorKind?: string | null;
  cancelled?: boolean | null;
  model?: string | null;
  usagePrompt?: number | null;
  usageCompletion?: number | null;
  request?: ChatAssistantRequest;
  /** A stored line's failure text (its `turn_error`): the text ends with it. */
  failure?: string;
  /** Read back from the log: an empty text is no failure there. */
  stored?: boolean;
}

export type ReplyAction =
  | ChatStreamEvent
  | { name: 'reply-stopping' }
  /** A stop that could not be made: the turn goes on as it was. */
  | { name: 'reply-stop-failed'; stage: ChatMessage['stage'] }
  | { name: 'reply-card'; callId: string; change: Partial<ToolCard> }
  | { name: 'reply-clarification'; callId: string; change: Partial<Clarification> }
  /** A chunk of text or reasoning that came at this moment (the waiting lines count from it). */
  | { name: 'reply-came'; event: ChatStreamEvent; at: number }
  | { name: 'reply-ended'; ending: ReplyEnding };

/** The notices the core adds to a stopped reply; the page says it once, in its own line. */
export const STOP_NOTICES = ['[已停止本次执行，后续步骤已取消]', '[已停止本次回答]'] as const;

function isStopNotice(text: string): boolean {
  const t = text.trim();
  return STOP_NOTICES.some((n) => n === t);
}

/** The text without the stop notice it ends with, and whether it had one. */
export function withoutStopNotice(text: string): { text: string; stopped: boolean } {
  const trimmed = text.trimEnd();
  for (const n of STOP_NOTICES) {
    if (trimmed.endsWith(n)) return { text: trimmed.slice(0, trimmed.length - n.length).trimEnd(), stopped: true };
  }
  return { text, stopped: false };
}

function commonSuffix(a: string, b: string): number {
  let n = 0;
  while (n < a.length && n < b.length && a[a.length - 1 - n] === b[b.length - 1 - n]) n++;
  return n;
}

/**
 * The reply's text pieces made to hold `text`, the text the core kept, keeping the tool cards in
 * their places. What was shown is replaced where it differs: a retried model call streams the
 * failed attempt's pieces first and the retry's after them in the same piece, and the kept text is
 * the retry's alone. Each piece keeps the end of what it showed that the kept text ends with (the
 * last piece first); the first piece takes whatever is left of the kept text.
 */
export function takeText(m: ChatMessage, text: string): ChatMessage {
  const texts = m.segments.filter((s): s is Extract<Segment, { kind: 'text' }> => s.kind === 'text');
  const shown = texts.map((s) => s.text).join('');
  if (shown === text) return m.content === text ? m : { ...m, content: text };
  const hasTools = m.segments.some((s) => s.kind === 'tool');
  if (!hasTools) return { ...m, content: text, segments: text === '' ? [] : [{ kind: 'text', text }] };
  // The shown text with something after the kept text (a notice, a failure's own text): cut it.
  let kept: string[];
  if (shown.startsWith(text)) {
    let left = text.length;
    kept = texts.map((s) => {
      const piece = s.text.slice(0, Math.max(0, left));
      left -= piece.length;
      return piece;
    });
  } else {
    let rest = text;
    kept = new Array<string>(texts.length).fill('');
    for (let i = texts.length - 1; i >= 0; i--) {
      const piece = texts[i]!.text;
      const n = i === 0 ? rest.length : Math.min(commonSuffix(piece, rest), rest.length);
      kept[i] = rest.slice(rest.length - n);
      rest = rest.slice(0, rest.length - n);
    }
  }
  let at = 0;
  const segments: Segment[] = [];
  for (const s of m.segments) {
    if (s.kind === 'tool') segments.push(s);
    else {
      const piece = kept[at++]!;
      if (piece !== '') segments.push({ kind: 'text', text: piece });
    }
  }
  // Text with no piece to go in (all pieces were cards' neighbours that showed nothing).
  if (texts.length === 0 && text !== '') segments.push({ kind: 'text', text });
  return { ...m, content: text, segments };
}

function endReply(m0: ChatMessage, e: ReplyEnding): ChatMessage {
  let m: ChatMessage = { ...m0 };
  if (e.model) m.model = e.model;
  if (e.usagePrompt != null) m.usagePrompt = e.usagePrompt;
  if (e.usageCompletion != null) m.usageCompletion = e.usageCompletion;
  if (e.request) m.request = e.request;
  m = cancelOpenCards(m);
  const stop = withoutStopNotice(e.reply ?? m.content);
  if (e.cancelled || (e.stored && stop.stopped && !e.failure)) {
    return { ...takeText(m, stop.text), stage: 'cancelled', note: 'stopped' };
  }
  if (e.failure !== undefined) {
    // A stored failed turn: its text ends with the failure, which is shown once, as the error.
    const all = e.reply ?? m.content;
    const at = all.lastIndexOf(e.failure);
    const before = at >= 0 ? all.slice(0, at).trimEnd() : all;
    return { ...takeText(m, before), stage: 'error', error: e.failure, errorKind: e.errorKind ?? undefined, retryable: true };
  }
  if (!e.ok || m.stage === 'error') {
    // One error per failed answer: the event's when one came, else the reply's. The reply's text
    // of a failed turn only repeats that error, so it is not shown beside it; but the text the
    // core kept before it, where more than came here (an answer stopped at its bound: its last
    // chunks were still on their way when the call answered), is taken.
    const fromEvent = m.stage === 'error' && !!m.error;
    const error = fromEvent ? m.error! : e.error ?? m.error ?? REQUEST_FAILED_TEXT;
    const errorKind = fromEvent ? m.errorKind : (e.errorKind ?? undefined);
    const at = e.reply?.lastIndexOf(`

${MODEL_FAILURE_LEAD}`) ?? -1;
    const kept = at > 0 ? e.reply!.slice(0, at) : null;
    const grew = kept !== null && kept.length > m.content.length && kept.startsWith(m.content);
    return { ...(grew ? takeText(m, kept) : m), stage: 'error', error, errorKind, retryable: true };
  }
  const text = e.reply ?? '';
  if (text === '' && !e.stored) return { ...m, stage: 'error', error: NO_REPLY_TEXT, retryable: true };
  return { ...takeText(m, text), stage: 'done' };
}

/** The reply after one action. Events of other turns and anything after the end leave it as it was. */
export function stepReply(m: ChatMessage, a: ReplyAction): ChatMessage {
  switch (a.name) {
    case 'reply-stopping':
      return m.stage === 'done' || m.stage === 'error' || m.stage === 'cancelled' ? m : { ...cancelOpenCards(m), stage: 'stopping' };
    case 'reply-stop-failed':
      return m.stage === 'stopping' ? { ...m, stage: a.stage } : m;
    case 'reply-card':
      return setCard(m, a.callId, a.change);
    case 'reply-clarification':
      return setClarification(m, a.callId, a.change);
    case 'reply-came': {
      const next = stepReply(m, a.event);
      return next === m ? m : { ...next, activityAt: a.at };
    }
    case 'reply-ended':
      return endReply(m, a.ending);
    case 'chat-stream-chunk':
      // The stop notice is the core's; the page's own line says it (see `note`).
      if (m.stage === 'stopping' && isStopNotice(a.payload.chunk)) return m;
      return applyChatEvent(m, a);
    default:
      return applyChatEvent(m, a);
  }
}

// ---- a reply of the session's log

function recordOf(v: unknown): Record<string, unknown> | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

/** A stored message's text: a string, or the text parts of a list. */
export function logText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .map((part) => {
        const r = recordOf(part);
        return r && typeof r.text === 'string' ? r.text : '';
      })
      .join('');
  }
  return content === null || content === undefined ? '' : JSON.stringify(content);
}

const STORED = 'stored';

/** The events a stored tool call amounts to: shown, then its result or refusal (none: it never ended). */
function storedCallEvents(call: Record<string, unknown>, callId: string): ChatStreamEvent[] {
  const request_id = STORED;
  const name = str(call.name) || 'tool_call';
  const events: ChatStreamEvent[] = [
    {
      name: 'chat-stream-tool-call',
      payload: { request_id, call_id: callId, name, arguments: str(call.arguments) ?? '', requires_approval: call.requiresApproval === true },
    },
  ];
  const result = recordOf(call.result);
  const reason = str(call.rejectedReason);
  if (reason === 'timeout' || reason === 'cancelled' || (!result && call.status === 'rejected')) {
    const secs = num(call.rejectedTimeoutSecs);
    events.push({ name: 'chat-stream-tool-rejected', payload: { request_id, call_id: callId, reason: reason ?? 'user_rejected', timeout_secs: secs ?? null } });
  } else if (result) {
    const success = result.success === true;
    events.push({
      name: 'chat-stream-tool-result',
      payload: { request_id, call_id: callId, name, success, output: str(result.output) ?? '', error: str(result.error) ?? null },
    });
  } else if (call.status === 'done') {
    events.push({ name: 'chat-stream-tool-result', payload: { request_id, call_id: callId, name, success: true, output: '', error: null } });
  }
  return events;
}

/** An assistant line of the log as the reply it was: its segments replayed, then ended with its text. */
export function storedReply(line: SessionMessage, logIndex: number): ChatMessage {
  const content = logText(line.content);
  let m: ChatMessage = {
    ...assistantMessage(STORED, line.timestamp ?? ''),
    key: `log-${logIndex}-${line.timestamp ?? ''}`,
    logIndex,
  };
  const failure = str(line.turn_error);
  const segments = Array.isArray(line.segments) ? line.segments : [];
  let any = false;
  for (const raw of segments) {
    const s = recordOf(raw);
    if (!s) continue;
    if (s.type === 'text' && typeof s.content === 'string') {
      any = true;
      m = stepReply(m, { name: 'chat-stream-chunk', payload: { request_id: STORED, chunk: s.content } });
    }
    const call = recordOf(s.toolCall);
    if (s.type === 'tool_call' && call && typeof call.callId === 'string') {
      any = true;
      for (const e of storedCallEvents(call, call.callId)) m = stepReply(m, e);
    }
  }
  if (!any && content !== '') m = stepReply(m, { name: 'chat-stream-chunk', payload: { request_id: STORED, chunk: content } });
  m = stepReply(m, {
    name: 'reply-ended',
    ending: {
      ok: true,
      reply: content,
      failure,
      errorKind: str(line.turn_error_kind),
      model: str(line.model),
      usagePrompt: num(line.usage_prompt_tokens),
      usageCompletion: num(line.usage_completion_tokens),
      stored: true,
    },
  });
  const tools: Record<string, ToolCard> = {};
  for (const [id, c] of Object.entries(m.tools)) tools[id] = { ...c, folded: true };
  return { ...m, tools, requestId: undefined };
}

/** A line of the session's log as a message of the screen. */
export function fromLog(line: SessionMessage, logIndex: number): ChatMessage {
  if (line.role !== 'user') return storedReply(line, logIndex);
  return {
    key: `log-${logIndex}-${line.timestamp ?? ''}`,
    role: 'user',
    content: logText(line.content),
    timestamp: line.timestamp ?? '',
    attachments: Array.isArray(line.attachments) ? line.attachments.filter((a): a is string => typeof a === 'string') : [],
    logIndex,
    segments: [],
    tools: {},
    clarifications: [],
  };
}

export const UNANSWERED_TEXT = '这条消息没有得到回复（程序在回答前退出了）。';

/**
 * A question of the log with no answer after it (the program ended while the turn ran) gets a
 * failed answer, with the retry button. With `running` the session's turn is still under way: its
 * question, the log's last line, waits for the answer instead.
 */
export function markUnanswered(messages: ChatMessage[], running = false): ChatMessage[] {
  const out: ChatMessage[] = [];
  messages.forEach((m, i) => {
    out.push(m);
    const last = i === messages.length - 1;
    if (m.role === 'user' && messages[i + 1]?.role !== 'assistant' && !(running && last)) {
      out.push({ ...assistantMessage(''), key: `${m.key}-unanswered`, requestId: undefined, stage: 'error', error: UNANSWERED_TEXT, retryable: true });
    }
  });
  return out;
}
