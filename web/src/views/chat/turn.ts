// One chat message as the screen shows it, and how the `chat-stream-*` events of a turn change the
// assistant's message. Pure: the screen keeps the state, this only computes the next one. The
// reply's other steps (its end, a stored line read back) are reply.ts's, on top of these.

import type { ChatAssistantRequest, SandboxWritten, TodoItem } from '../../lib/types/chat';
import { readStreamEvent, type ChatStreamEvent, type StreamEvent } from './streamEvents';

export type { StreamEvent } from './streamEvents';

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
  /** Where a file tool's paths really lead, where that is not the path the model gave. */
  realPaths?: string[];
  /**
   * A command approved before with "same command" in the same folder that asks again, because an
   * unasked line (one the sandbox ran) came after that approval and may have changed what it runs.
   */
  sameSpent?: boolean;
  /**
   * A command that runs outside once approved: a file in its folder or one it names that a line in
   * the sandbox wrote (the core looked), so the user checks it before approving.
   */
  sandboxWritten?: SandboxWritten;
  /** When the approval's wait ends (milliseconds since the epoch), for the card's clock. */
  approvalDeadline?: number;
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
  /** The kind the core named for the error (its word, e.g. `proxy_refused`), when it named one. */
  errorKind?: string;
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
  /** user only: its images went to the model as recognised text (the model takes no images). */
  imagesAsText?: boolean;
  /** assistant only: the assistants (pet agent ids) the page handed the turn's tasks to. */
  handedTo?: string[];
  /** assistant only, while live: when its last text or reasoning came (milliseconds since the epoch). */
  activityAt?: number;
}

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
// The command and folder of a run_command card, as its arguments name them.
function commandOf(c: ToolCard): { command: string; dir: string } | null {
  if (c.name !== 'run_command') return null;
  try {
    const a = JSON.parse(c.arguments) as { command?: unknown; working_directory?: unknown };
    if (typeof a.command !== 'string' || a.command.trim() === '') return null;
    return { command: a.command.trim(), dir: typeof a.working_directory === 'string' ? a.working_directory.trim() : '' };
  } catch {
    return null;
  }
}

// Whether the asking card `callId` repeats a command the user allowed with "same command" in
// this turn, in the same folder, with an unasked line of another command after that approval:
// such a line ran in the sandbox, and a grant never carries what it may have changed outside.
function sameCommandSpent(m: ChatMessage, callId: string): boolean {
  const asking = m.tools[callId];
  const me = asking && commandOf(asking);
  if (!me) return false;
  const same = (a: { command: string; dir: string }, b: { command: string; dir: string }) => a.command === b.command && a.dir === b.dir;
  const granted: { command: string; dir: string }[] = [];
  let grantedHere = false;
  let spent = false;
  for (const seg of m.segments) {
    if (seg.kind !== 'tool' || seg.callId === callId) continue;
    const card = m.tools[seg.callId];
    const cmd = card && commandOf(card);
    if (!card || !cmd) continue;
    if (card.approvalNote === 'run_same_command') {
      granted.push(cmd);
      if (same(cmd, me)) [grantedHere, spent] = [true, false];
    } else if (grantedHere && !card.requiresApproval && !granted.some((g) => same(g, cmd))) {
      spent = true;
    }
  }
  return grantedHere && spent;
}

function withCard(m: ChatMessage, callId: string, change: (c: ToolCard) => ToolCard): ChatMessage {
  const existing = m.tools[callId];
  const card = change(existing ?? placeholderCard(callId));
  const segments = existing ? m.segments : [...m.segments, { kind: 'tool' as const, callId }];
  const stage = m.stage === 'stopping' ? 'stopping' : 'tool';
  return { ...m, tools: { ...m.tools, [callId]: card }, segments, stage };
}

/**
 * The message after one event of its turn. Events of other turns, events after the turn ended,
 * unknown events and payloads without their keys leave it as it was.
 */
export function applyStreamEvent(m: ChatMessage, event: StreamEvent): ChatMessage {
  const typed = readStreamEvent(event);
  return typed ? applyChatEvent(m, typed) : m;
}

/** `applyStreamEvent` for an event already read. */
export function applyChatEvent(m: ChatMessage, event: ChatStreamEvent): ChatMessage {
  if (event.payload.request_id !== m.requestId || isFinished(m)) return m;
  switch (event.name) {
    case 'chat-stream-chunk':
      return appendText(m, event.payload.chunk);
    case 'chat-stream-thinking-chunk':
      return { ...m, thinking: (m.thinking ?? '') + event.payload.chunk };
    case 'chat-stream-thinking-done':
      return { ...m, thinking: event.payload.full_thinking };
    case 'chat-stream-done':
      return { ...m, stage: 'done' };
    case 'chat-stream-error':
      return { ...m, stage: 'error', error: event.payload.error, errorKind: event.payload.error_kind };
    case 'chat-stream-tool-call': {
      const p = event.payload;
      return withCard(m, p.call_id, (c) => ({
        ...c,
        name: p.name || 'tool_call',
        arguments: p.arguments,
        requiresApproval: p.requires_approval,
        realPaths: p.real_paths?.length ? p.real_paths : undefined,
        placeholder: false,
        // A result that came first stays; otherwise the card waits or runs.
        status: c.placeholder && c.status !== 'running' ? c.status : p.requires_approval ? 'waiting' : 'running',
      }));
    }
    case 'chat-stream-tool-pending': {
      const p = event.payload;
      // The core knows of the lines of every session; this message only of its own.
      const sameSpent = !p.note && (p.same_spent === true || sameCommandSpent(m, p.call_id));
      return withCard(m, p.call_id, (c) => ({
        ...c,
        status: 'waiting',
        requiresApproval: true,
        pendingReason: p.note ?? undefined,
        sameSpent: sameSpent || undefined,
        sandboxWritten: p.sandbox_written ?? undefined,
      }));
    }
    case 'chat-stream-tool-result': {
      const p = event.payload;
      return withCard(m, p.call_id, (c) => ({
        ...c,
        status: p.success ? 'done' : 'failed',
        output: p.output,
        error: p.error ?? undefined,
        folded: true,
      }));
    }
    case 'chat-stream-tool-rejected': {
      const { call_id, reason, timeout_secs: secs } = event.payload;
      const status: ToolStatus = reason === 'timeout' ? 'timeout' : reason === 'cancelled' ? 'cancelled' : 'rejected';
      return withCard(m, call_id, (c) => ({
        ...c,
        status,
        rejectReason: reason,
        timeoutSecs: secs != null && secs > 0 ? secs : undefined,
      }));
    }
    case 'chat-stream-todos-update':
      return { ...m, todos: event.payload.todos };
    case 'chat-stream-clarification': {
      const p = event.payload;
      return withClarification(m, {
        callId: p.call_id,
        type: p.clarification_type,
        question: p.question,
        options: p.options ?? [],
        context: p.context || undefined,
        petName: undefined,
      });
    }
    case 'chat-stream-pet-clarification': {
      const p = event.payload;
      return withClarification(m, { callId: p.call_id, type: 'pet', question: p.question, options: [], context: undefined, petName: p.pet_name });
    }
    case 'chat-stream-pet-tool-call': {
      const p = event.payload;
      return withCard(m, p.call_id, (c) => {
        const at = c.petSteps.findIndex((s) => s.toolCallId === p.tool_call_id);
        const petSteps = c.petSteps.slice();
        if (at >= 0) petSteps[at] = { ...petSteps[at]!, toolName: p.tool_name, toolArguments: p.tool_arguments };
        else petSteps.push({ toolCallId: p.tool_call_id, toolName: p.tool_name, toolArguments: p.tool_arguments, status: 'running' });
        return { ...c, petSteps };
      });
    }
    case 'chat-stream-pet-tool-result': {
      const p = event.payload;
      return withCard(m, p.call_id, (c) => {
        const petSteps = c.petSteps.slice();
        const at = petSteps.findIndex((s) => s.toolCallId === p.tool_call_id);
        const done: Partial<PetStep> = { status: p.success ? 'done' : 'failed', output: p.output, error: p.error ?? undefined };
        if (at >= 0) petSteps[at] = { ...petSteps[at]!, ...done };
        else petSteps.push({ toolCallId: p.tool_call_id, toolName: 'tool_call', toolArguments: '', status: 'running', ...done });
        return { ...c, petSteps };
      });
    }
    default: {
      const unknown: never = event;
      return unknown;
    }
  }
}

// A question replaces an unanswered one of the same call; answered ones stay in the history.
function withClarification(m: ChatMessage, c: Clarification): ChatMessage {
  const rest = m.clarifications.filter((x) => x.callId !== c.callId || x.answered !== undefined);
  return { ...m, clarifications: [...rest, c], stage: m.stage === 'stopping' ? 'stopping' : 'tool' };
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
