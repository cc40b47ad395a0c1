// The chat commands: a streamed turn, stopping it, answering its approvals and questions, the
// session's context figures and their compression.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type {
  ApprovalScope,
  ChatAssistantRequest,
  ChatAssistantResponse,
  CompressContextResponse,
  CompressSessionContextRequest,
  SessionContextInfo,
} from '../types/chat';

export const EMPTY_REQUEST_ID_TEXT = 'requestId 不能为空';
export const EMPTY_CALL_ID_TEXT = 'callId 不能为空';
export const EMPTY_RESPONSE_TEXT = '回复内容不能为空';

function refused<T>(error: string): PendingReply<T> {
  return Promise.resolve({ ok: false, data: null, error });
}

// The ids are trimmed and checked here, so an empty one never reaches the core.
function ids(requestId: string, callId?: string): { requestId: string; callId?: string } | string {
  const r = requestId.trim();
  if (r === '') return EMPTY_REQUEST_ID_TEXT;
  if (callId === undefined) return { requestId: r };
  const c = callId.trim();
  if (c === '') return EMPTY_CALL_ID_TEXT;
  return { requestId: r, callId: c };
}

export function chatAssistantStream(req: ChatAssistantRequest): PendingReply<ChatAssistantResponse> {
  return invokeEnvelope('chat_assistant_stream', { req });
}

export function cancelChatAssistantStream(requestId: string): PendingReply<null> {
  const args = ids(requestId);
  if (typeof args === 'string') return refused(args);
  return invokeEnvelope('cancel_chat_assistant_stream', args);
}

export function approveToolCall(requestId: string, callId: string, scope: ApprovalScope = 'once'): PendingReply<null> {
  const args = ids(requestId, callId);
  if (typeof args === 'string') return refused(args);
  return invokeEnvelope('approve_tool_call', { ...args, scope });
}

export function rejectToolCall(requestId: string, callId: string): PendingReply<null> {
  const args = ids(requestId, callId);
  if (typeof args === 'string') return refused(args);
  return invokeEnvelope('reject_tool_call', args);
}

function answer(cmd: string, requestId: string, callId: string, response: string): PendingReply<null> {
  const args = ids(requestId, callId);
  if (typeof args === 'string') return refused(args);
  const text = response.trim();
  if (text === '') return refused(EMPTY_RESPONSE_TEXT);
  return invokeEnvelope(cmd, { ...args, response: text });
}

export function respondToClarification(requestId: string, callId: string, response: string): PendingReply<null> {
  return answer('respond_to_clarification', requestId, callId, response);
}

export function respondToPetClarification(requestId: string, callId: string, response: string): PendingReply<null> {
  return answer('respond_to_pet_clarification', requestId, callId, response);
}

export function getSessionContextInfo(sessionId: string): PendingReply<SessionContextInfo> {
  return invokeEnvelope('get_session_context_info', { sessionId });
}

export function compressSessionContext(req: CompressSessionContextRequest): PendingReply<CompressContextResponse> {
  return invokeEnvelope('compress_session_context', { req });
}

/** Writes what the message says into the role's memory now. */
export function forceMemoryUpdate(sessionId: string, messageContent: string, messageRole: string): PendingReply<{ stored: number }> {
  return invokeEnvelope('force_memory_update_cmd', { sessionId, messageContent, messageRole });
}

/** Makes a scheduled task from a line such as `/cron 0 9 * * 1 | …`. */
export function createScheduledTaskFromText(text: string): PendingReply<Record<string, unknown>> {
  return invokeEnvelope('create_scheduled_task_from_text_cmd', { text });
}
