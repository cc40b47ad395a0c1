// The `chat-stream-*` events as typed records. The core's payloads arrive as untyped JSON; they are
// checked here once, so the turn's state only ever sees whole, well-typed events. An unknown event or
// a payload without the keys it needs reads as null and is ignored by its listeners.

import type {
  ClarificationEvent,
  PetClarificationEvent,
  PetToolCallEvent,
  PetToolResultEvent,
  StreamChunkEvent,
  StreamDoneEvent,
  StreamErrorEvent,
  ThinkingChunkEvent,
  ThinkingDoneEvent,
  TodoItem,
  TodosUpdateEvent,
  ToolCallEvent,
  ToolPendingEvent,
  ToolRejectedEvent,
  ToolResultEvent,
} from '../../lib/types/chat';

/** An event as the transport delivers it. */
export type StreamEvent = { name: string; payload: unknown };

export type ChatStreamEvent =
  | { name: 'chat-stream-chunk'; payload: StreamChunkEvent }
  | { name: 'chat-stream-done'; payload: StreamDoneEvent }
  | { name: 'chat-stream-error'; payload: StreamErrorEvent }
  | { name: 'chat-stream-tool-call'; payload: ToolCallEvent }
  | { name: 'chat-stream-tool-pending'; payload: ToolPendingEvent }
  | { name: 'chat-stream-tool-result'; payload: ToolResultEvent }
  | { name: 'chat-stream-tool-rejected'; payload: ToolRejectedEvent }
  | { name: 'chat-stream-todos-update'; payload: TodosUpdateEvent }
  | { name: 'chat-stream-clarification'; payload: ClarificationEvent }
  | { name: 'chat-stream-pet-clarification'; payload: PetClarificationEvent }
  | { name: 'chat-stream-pet-tool-call'; payload: PetToolCallEvent }
  | { name: 'chat-stream-pet-tool-result'; payload: PetToolResultEvent }
  | { name: 'chat-stream-thinking-chunk'; payload: ThinkingChunkEvent }
  | { name: 'chat-stream-thinking-done'; payload: ThinkingDoneEvent };

export type ChatStreamEventName = ChatStreamEvent['name'];

type Raw = Record<string, unknown>;

/** The value when it is a text (JSON of the core's records is read with these). */
export function str(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}
export function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}
/** An id the event cannot do without: a text that is not empty. */
function id(v: unknown): string | undefined {
  return typeof v === 'string' && v !== '' ? v : undefined;
}

/** The ids a pet's tool event is answered by: the pet's call and its tool call within it. */
function petCallIds(p: Raw, request_id: string): { request_id: string; call_id: string; tool_call_id: string } | undefined {
  const call_id = id(p.call_id);
  const tool_call_id = id(p.tool_call_id);
  return call_id && tool_call_id ? { request_id, call_id, tool_call_id } : undefined;
}

function todoItem(t: Raw): TodoItem {
  return { id: String(t.id ?? ''), content: String(t.content ?? ''), status: String(t.status ?? 'pending') };
}

// Each reader gets the payload with its `request_id` checked and returns the typed payload, or
// undefined when a key the event needs is missing. Optional keys get the value their absence means.
type Reader<E extends ChatStreamEvent> = (p: Raw, request_id: string) => E['payload'] | undefined;
type Readers = { [N in ChatStreamEventName]: Reader<Extract<ChatStreamEvent, { name: N }>> };

const READERS: Readers = {
  'chat-stream-chunk': (p, request_id) => {
    const chunk = str(p.chunk);
    return chunk === undefined ? undefined : { request_id, chunk };
  },
  'chat-stream-done': (_p, request_id) => ({ request_id }),
  // An error without its text still ends the turn as failed.
  'chat-stream-error': (p, request_id) => {
    const kind = str(p.error_kind);
    return kind ? { request_id, error: str(p.error) ?? '', error_kind: kind } : { request_id, error: str(p.error) ?? '' };
  },
  'chat-stream-tool-call': (p, request_id) => {
    const call_id = id(p.call_id);
    if (!call_id) return undefined;
    return {
      request_id,
      call_id,
      name: str(p.name) ?? '',
      arguments: str(p.arguments) ?? '',
      requires_approval: p.requires_approval === true,
      real_paths: Array.isArray(p.real_paths) ? p.real_paths.filter((r): r is string => typeof r === 'string') : null,
    };
  },
  'chat-stream-tool-pending': (p, request_id) => {
    const call_id = id(p.call_id);
    if (!call_id) return undefined;
    const written = p.sandbox_written && typeof p.sandbox_written === 'object' ? (p.sandbox_written as Raw) : undefined;
    const writtenPaths = Array.isArray(written?.paths) ? written.paths.filter((x): x is string => typeof x === 'string' && x !== '') : [];
    return {
      request_id,
      call_id,
      note: str(p.note) ?? null,
      timeout_secs: num(p.timeout_secs) ?? null,
      same_spent: p.same_spent === true,
      sandbox_written: writtenPaths.length
        ? { paths: writtenPaths, more: num(written?.more) ?? 0, complete: written?.complete !== false, found: written?.found !== false }
        : null,
    };
  },
  'chat-stream-tool-result': (p, request_id) => {
    const call_id = id(p.call_id);
    if (!call_id) return undefined;
    return {
      request_id,
      call_id,
      name: str(p.name) ?? '',
      success: p.success === true,
      output: str(p.output) ?? '',
      error: str(p.error) ?? null,
    };
  },
  'chat-stream-tool-rejected': (p, request_id) => {
    const call_id = id(p.call_id);
    if (!call_id) return undefined;
    return { request_id, call_id, reason: str(p.reason) ?? 'user_rejected', timeout_secs: num(p.timeout_secs) ?? null };
  },
  'chat-stream-todos-update': (p, request_id) => {
    if (!Array.isArray(p.todos)) return undefined;
    const todos = p.todos.filter((t): t is Raw => !!t && typeof t === 'object').map(todoItem);
    return { request_id, todos };
  },
  'chat-stream-clarification': (p, request_id) => {
    const call_id = id(p.call_id);
    const question = str(p.question);
    if (!call_id || question === undefined) return undefined;
    return {
      request_id,
      call_id,
      clarification_type: str(p.clarification_type) ?? 'missing_info',
      question,
      options: Array.isArray(p.options) ? p.options.filter((o): o is string => typeof o === 'string') : null,
      context: str(p.context) ?? null,
    };
  },
  'chat-stream-pet-clarification': (p, request_id) => {
    const call_id = id(p.call_id);
    const question = str(p.question);
    if (!call_id || question === undefined) return undefined;
    return { request_id, call_id, pet_name: str(p.pet_name) ?? '', question };
  },
  'chat-stream-pet-tool-call': (p, request_id) => {
    const ids = petCallIds(p, request_id);
    return ids && { ...ids, tool_name: str(p.tool_name) ?? 'tool_call', tool_arguments: str(p.tool_arguments) ?? '' };
  },
  'chat-stream-pet-tool-result': (p, request_id) => {
    const ids = petCallIds(p, request_id);
    return ids && { ...ids, success: p.success === true, output: str(p.output) ?? '', error: str(p.error) ?? null };
  },
  'chat-stream-thinking-chunk': (p, request_id) => {
    const chunk = str(p.chunk);
    return chunk === undefined ? undefined : { request_id, chunk };
  },
  'chat-stream-thinking-done': (p, request_id) => {
    const full_thinking = str(p.full_thinking);
    return full_thinking === undefined ? undefined : { request_id, full_thinking };
  },
};

/** The names a turn listens to, in the order it subscribes. */
export const STREAM_EVENTS = Object.keys(READERS) as ChatStreamEventName[];

function isKnown(name: string): name is ChatStreamEventName {
  return Object.hasOwn(READERS, name);
}

/** The typed event, or null for an unknown name or a payload that lacks what the event needs. */
export function readStreamEvent(event: StreamEvent): ChatStreamEvent | null {
  const { name, payload } = event;
  if (!isKnown(name) || !payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Raw;
  const requestId = str(p.request_id);
  if (requestId === undefined) return null;
  const read = READERS[name] as Reader<ChatStreamEvent>;
  const typed = read(p, requestId);
  return typed === undefined ? null : ({ name, payload: typed } as ChatStreamEvent);
}
