// The debug-trace commands: recorded model requests by session, their events, and clearing them.

import { invokeEnvelope } from '../invoke';
import type { CleanupReply, PendingReply } from '../types/command';
import type { TraceEvent, TraceFileSummary, TraceSessionSummary, TraceStats } from '../types/debug_trace';

export function listDebugTraceSessions(): PendingReply<TraceSessionSummary[]> {
  return invokeEnvelope('list_debug_trace_sessions_cmd', {});
}

export function listDebugTraces(sessionId: string): PendingReply<TraceFileSummary[]> {
  return invokeEnvelope('list_debug_traces_cmd', { sessionId });
}

export function getDebugTraceDetail(sessionId: string, requestId: string): PendingReply<TraceEvent[]> {
  return invokeEnvelope('get_debug_trace_detail_cmd', { sessionId, requestId });
}

export function cleanupDebugTraces(): PendingReply<CleanupReply> {
  return invokeEnvelope('cleanup_debug_traces_cmd', {});
}

export function getDebugTraceStats(): PendingReply<TraceStats> {
  return invokeEnvelope('get_debug_trace_stats_cmd', {});
}
