// Records of the debug-trace commands, named as the core names them.

export interface TraceSessionSummary {
  session_id: string;
  trace_count: number;
  latest_modified_at: string | null;
}

export interface TraceFileSummary {
  request_id: string;
  size_bytes: number;
  modified_at: string | null;
  event_count: number;
}

export interface TraceEvent {
  ts: string;
  kind: string;
  data: unknown;
}

export interface TraceStats {
  session_count: number;
  total_size_bytes: number;
  total_traces: number;
}

