// One chat message as the screen shows it, and how the `chat-stream-*` events of a turn change the
// assistant's message. Pure: the screen keeps the state, this only computes the next one.

import type { ChatAssistantRequest, TodoItem } from '../../lib/types/chat';
import type { SessionMessage } from '../../lib/types/session';

export type ToolStatus = 'waiting' | 'running' | 'done' | 'failed' | 'rejected' | 'timeout' | 'cancelled';

export interface PetStep {
  toolCallId: string;
  toolName: string;
  toolArguments: string;
  status: 'running' | 'done' | 'failed';
  output?: string;
  error?: string;
}

export interface ToolCard {
  callId: string;
  name: string;
  arguments: string;
  status: ToolStatus;
  requiresApproval: boolean;
  /** Made for an event whose call had not been seen; the call event fills it in. */
  placeholder: boolean;
  folded: boolean;
  output?: string;
  error?: string;
  rejectReason?: string;
  timeoutSecs?: number;
  petSteps: PetStep[];
  /** What the approval answer confirmed, e.g. that the same command now runs without asking. */
  approvalNote?: 'run_same_command' | 'run_all_commands';
  /** Why a call asks that would have run on its own (the command sandbox cannot start). */
  pendingReason?: string;
}

export interface Clarification {
  callId: string;
  type: string;
  question: string;
  options: string[];
  context?: string;
  petName?: string;
  answered?: string;
  timedOut?: boolean;
}

export type Segment = { kind: 'text'; text: string } | { kind: 'tool'; callId: string };

export type TurnStage = 'waiting' | 'streaming' | 'tool' | 'stopping' | 'done' | 'error' | 'cancelled';

export interface ChatMessage {
  key: string;
  role: 'user' | 'assistant';
  /** The user's text, or the assistant's whole answer text. */
  content: string;
  timestamp: string;
  attachments: string[];
  /** Index in the session's log, when it came from there. */
  logIndex?: number;
  // assistant only
  requestId?: string;
  stage?: TurnStage;
  thinking?: string;
  segments: Segment[];
  tools: Record<string, ToolCard>;
  clarifications: Clarification[];
  todos?: TodoItem[];
  error?: string;
  /** A notice under the answer, e.g. that the run was stopped. */
  note?: 'stopped';
  model?: string;
  usagePrompt?: number;
  usageCompletion?: number;
  /** A failed turn can be sent again. */
  retryable?: boolean;
  /** The request this answer came from, for a retry. */
  request?: ChatAssistantRequest;
  /** A local exchange (the scheduled-task shortcut): not part of the model's history. */
  local?: boolean;
}

export type StreamEvent = { name: string; payload: unknown };

let counter = 0;
export function messageKey(prefix: string): string {
  counter += 1;
  return `${prefix}-${Date.now().toString(36)}-${counter}`;
}

export function userMessage(content: string, attachments: string[], timestamp = new Date().toISOString()): ChatMessage {
  return { key: messageKey('u'), role: 'user', content, timestamp, attachments, segments: [], tools: {}, clarifications: [] };
}

export function assistantMessage(requestId: string, timestamp = new Date().toISOString()): ChatMessage {
  return {
    key: messageKey('a'),
    role: 'assistant',
    content: '',
    timestamp,
    attachments: [],
    requestId,
    stage: 'waiting',
    segments: [],
    tools: {},
    clarifications: [],
  };
}

const FINISHED: ReadonlySet<TurnStage> = new Set(['done', 'error', 'cancelled']);

export function isFinished(m: ChatMessage): boolean {
  return m.stage === undefined || FINISHED.has(m.stage);
}

function str(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}
function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

/** Appends answer text: to the last text piece, or as a new piece after a tool card. */
export function appendText(m: ChatMessage, text: string): ChatMessage {
  if (text === '' || isFinished(m)) return m;
  const segments = m.segments.slice();
  const last = segments.at(-1);
  if (last?.kind === 'text') segments[segments.length - 1] = { kind: 'text', text: last.text + text };
  else segments.push({ kind: 'text', text });
  const stage = m.stage === 'stopping' ? 'stopping' : 'streaming';
  return { ...m, content: m.content + text, segments, stage };
}

function placeholderCard(callId: string): ToolCard {
  return {
    callId,
    name: 'tool_call',
    arguments: JSON.stringify({ call_id: callId }),
    status: 'running',
    requiresApproval: false,
    placeholder: true,
    folded: false,
    petSteps: [],
  };
}

// The card of a call, made as a placeholder (and put in the text order) when the call was not seen.
function withCard(m: ChatMessage, callId: string, change: (c: ToolCard) => ToolCard): ChatMessage {
  const existing = m.tools[callId];
  const card = change(existing ?? placeholderCard(callId));
  const segments = existing ? m.segments : [...m.segments, { kind: 'tool' as const, callId }];
  const stage = m.stage === 'stopping' ? 'stopping' : 'tool';
  return { ...m, tools: { ...m.tools, [callId]: card }, segments, stage };
}

/**
 * The message after one event of its turn. Events of other turns, events after the turn ended and
 * payloads without their keys leave it as it was.
 */
export function applyStreamEvent(m: ChatMessage, event: StreamEvent): ChatMessage {
  const p = event.payload as Record<string, unknown> | null;
  if (!p || typeof p !== 'object' || p.request_id !== m.requestId) return m;
  if (isFinished(m)) return m;
  const callId = str(p.call_id);
  switch (event.name) {
    case 'chat-stream-chunk': {
      const chunk = str(p.chunk);
      return chunk === undefined ? m : appendText(m, chunk);
    }
    case 'chat-stream-thinking-chunk': {
      const chunk = str(p.chunk);
      return chunk === undefined ? m : { ...m, thinking: (m.thinking ?? '') + chunk };
    }
    case 'chat-stream-thinking-done': {
      const full = str(p.full_thinking);
      return full === undefined ? m : { ...m, thinking: full };
    }
    case 'chat-stream-done':
      return { ...m, stage: 'done' };
    case 'chat-stream-error':
      return { ...m, stage: 'error', error: str(p.error) ?? '' };
    case 'chat-stream-tool-call': {
      if (!callId) return m;
      const requiresApproval = p.requires_approval === true;
      return withCard(m, callId, (c) => ({
        ...c,
        name: str(p.name) || 'tool_call',
        arguments: str(p.arguments) ?? '',
        requiresApproval,
        placeholder: false,
        // A result that came first stays; otherwise the card waits or runs.
        status: c.placeholder && c.status !== 'running' ? c.status : requiresApproval ? 'waiting' : 'running',
      }));
    }
    case 'chat-stream-tool-pending':
      if (!callId) return m;
      return withCard(m, callId, (c) => ({ ...c, status: 'waiting', requiresApproval: true, pendingReason: str(p.note) }));
    case 'chat-stream-tool-result': {
      if (!callId) return m;
      const success = p.success === true;
      return withCard(m, callId, (c) => ({
        ...c,
        status: success ? 'done' : 'failed',
        output: str(p.output) ?? '',
        error: str(p.error),
        folded: true,
      }));
    }
    case 'chat-stream-tool-rejected': {
      if (!callId) return m;
      const reason = str(p.reason) ?? 'user_rejected';
      const status: ToolStatus = reason === 'timeout' ? 'timeout' : reason === 'cancelled' ? 'cancelled' : 'rejected';
      const secs = num(p.timeout_secs);
      return withCard(m, callId, (c) => ({
        ...c,
        status,
        rejectReason: reason,
        timeoutSecs: secs !== undefined && secs > 0 ? secs : undefined,
      }));
    }
    case 'chat-stream-todos-update': {
      if (!Array.isArray(p.todos)) return m;
      const todos = p.todos
        .filter((t): t is Record<string, unknown> => !!t && typeof t === 'object')
        .map((t) => ({ id: String(t.id ?? ''), content: String(t.content ?? ''), status: String(t.status ?? 'pending') }));
      return { ...m, todos };
    }
    case 'chat-stream-clarification':
    case 'chat-stream-pet-clarification': {
      const question = str(p.question);
      if (!callId || question === undefined) return m;
      const pet = event.name === 'chat-stream-pet-clarification';
      const c: Clarification = {
        callId,
        type: pet ? 'pet' : str(p.clarification_type) ?? 'missing_info',
        question,
        options: !pet && Array.isArray(p.options) ? p.options.filter((o): o is string => typeof o === 'string') : [],
        context: pet ? undefined : str(p.context) || undefined,
        petName: pet ? str(p.pet_name) ?? '' : undefined,
      };
      const rest = m.clarifications.filter((x) => x.callId !== callId || x.answered !== undefined);
      return { ...m, clarifications: [...rest, c], stage: m.stage === 'stopping' ? 'stopping' : 'tool' };
    }
    case 'chat-stream-pet-tool-call': {
      const stepId = str(p.tool_call_id);
      if (!callId || !stepId) return m;
      return withCard(m, callId, (c) => {
        const step: PetStep = {
          toolCallId: stepId,
          toolName: str(p.tool_name) ?? 'tool_call',
          toolArguments: str(p.tool_arguments) ?? '',
          status: 'running',
        };
        const at = c.petSteps.findIndex((s) => s.toolCallId === stepId);
        const petSteps = c.petSteps.slice();
        if (at >= 0) petSteps[at] = { ...petSteps[at]!, toolName: step.toolName, toolArguments: step.toolArguments };
        else petSteps.push(step);
        return { ...c, petSteps };
      });
    }
    case 'chat-stream-pet-tool-result': {
      const stepId = str(p.tool_call_id);
      if (!callId || !stepId) return m;
      return withCard(m, callId, (c) => {
        const petSteps = c.petSteps.slice();
        const at = petSteps.findIndex((s) => s.toolCallId === stepId);
        const done: Partial<PetStep> = {
          status: p.success === true ? 'done' : 'failed',
          output: str(p.output) ?? '',
          error: str(p.error),
        };
        if (at >= 0) petSteps[at] = { ...petSteps[at]!, ...done };
        else petSteps.push({ toolCallId: stepId, toolName: 'tool_call', toolArguments: '', status: 'running', ...done });
        return { ...c, petSteps };
      });
    }
    default:
      return m;
  }
}

/** Waiting and running cards become cancelled (a stop, or a reply that says the run was cancelled). */
export function cancelOpenCards(m: ChatMessage): ChatMessage {
  let changed = false;
  const tools: Record<string, ToolCard> = {};
  for (const [id, c] of Object.entries(m.tools)) {
    if (c.status === 'waiting' || c.status === 'running') {
      tools[id] = { ...c, status: 'cancelled', rejectReason: 'cancelled' };
      changed = true;
    } else tools[id] = c;
  }
  return changed ? { ...m, tools } : m;
}

export function setCard(m: ChatMessage, callId: string, change: Partial<ToolCard>): ChatMessage {
  const c = m.tools[callId];
  if (!c) return m;
  return { ...m, tools: { ...m.tools, [callId]: { ...c, ...change } } };
}

export function setClarification(m: ChatMessage, callId: string, change: Partial<Clarification>): ChatMessage {
  return {
    ...m,
    clarifications: m.clarifications.map((c) => (c.callId === callId && c.answered === undefined ? { ...c, ...change } : c)),
  };
}

// ---- messages of the session's log

function recordOf(v: unknown): Record<string, unknown> | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function logText(content: unknown): string {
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

const STORED_STATUS: Record<string, ToolStatus> = {
  pending: 'waiting',
  executing: 'running',
  done: 'done',
  rejected: 'rejected',
};

/** A line of the session's log as a message of the screen (tool cards from its segments). */
export function fromLog(line: SessionMessage, logIndex: number): ChatMessage {
  const role = line.role === 'user' ? 'user' : 'assistant';
  const content = logText(line.content);
  const m: ChatMessage = {
    key: `log-${logIndex}-${line.timestamp ?? ''}`,
    role,
    content,
    timestamp: line.timestamp ?? '',
    attachments: Array.isArray(line.attachments) ? line.attachments.filter((a): a is string => typeof a === 'string') : [],
    logIndex,
    segments: [],
    tools: {},
    clarifications: [],
  };
  if (role === 'assistant') {
    // A failed turn's line carries its error; the text there only repeats it.
    const failure = str(line.turn_error);
    if (failure !== undefined) {
      m.stage = 'error';
      m.error = failure;
      m.retryable = true;
      const at = content.lastIndexOf(failure);
      m.content = at >= 0 ? content.slice(0, at).trimEnd() : content;
      if (m.content !== '') m.segments.push({ kind: 'text', text: m.content });
      return m;
    }
    m.model = str(line.model);
    m.usagePrompt = num(line.usage_prompt_tokens);
    m.usageCompletion = num(line.usage_completion_tokens);
    const segs = Array.isArray(line.segments) ? line.segments : null;
    if (segs) {
      for (const raw of segs) {
        const s = recordOf(raw);
        if (!s) continue;
        if (s.type === 'text' && typeof s.content === 'string') m.segments.push({ kind: 'text', text: s.content });
        const call = recordOf(s.toolCall);
        if (s.type === 'tool_call' && call && typeof call.callId === 'string') {
          const result = recordOf(call.result);
          let status = STORED_STATUS[String(call.status)] ?? 'done';
          if (result) status = result.success === true ? 'done' : 'failed';
          // A card stored as waiting or running belongs to a turn that has ended.
          if (status === 'waiting' || status === 'running') status = 'cancelled';
          const reason = str(call.rejectedReason);
          if (reason === 'timeout') status = 'timeout';
          else if (reason === 'cancelled') status = 'cancelled';
          m.tools[call.callId] = {
            callId: call.callId,
            name: str(call.name) || 'tool_call',
            arguments: str(call.arguments) ?? '',
            status,
            requiresApproval: call.requiresApproval === true,
            placeholder: false,
            folded: true,
            output: result ? str(result.output) : undefined,
            error: result ? str(result.error) : undefined,
            rejectReason: reason,
            timeoutSecs: num(call.rejectedTimeoutSecs),
            petSteps: [],
          };
          m.segments.push({ kind: 'tool', callId: call.callId });
        }
      }
    }
    if (m.segments.length === 0 && content !== '') m.segments.push({ kind: 'text', text: content });
  }
  return m;
}

export const UNANSWERED_TEXT = '这条消息没有得到回复（程序在回答前退出了）。';

/**
 * A question of the log with no answer after it (the program ended while the turn ran) gets a
 * failed answer, with the retry button.
 */
export function markUnanswered(messages: ChatMessage[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  messages.forEach((m, i) => {
    out.push(m);
    if (m.role === 'user' && messages[i + 1]?.role !== 'assistant') {
      out.push({ ...assistantMessage(''), key: `${m.key}-unanswered`, requestId: undefined, stage: 'error', error: UNANSWERED_TEXT, retryable: true });
    }
  });
  return out;
}
