// Records of the chat commands and the payloads of the `chat-stream-*` events, as the core names them.

export interface ChatHistoryMessage {
  role: 'user' | 'assistant';
  content: string;
}

/** `req` of `chat_assistant_stream` as the chat screen sends it. */
export interface ChatAssistantRequest {
  content: string;
  mode: 'agent';
  attachments: string[];
  session_id: string;
  request_id: string;
  history: ChatHistoryMessage[];
  character_id: string;
  plan_mode?: true;
  user_display_content?: string;
}

export interface ChatAssistantResponse {
  reply: string;
  mode: string;
  session_id: string;
  model?: string | null;
  cancelled?: boolean | null;
  usage_prompt_tokens?: number | null;
  usage_completion_tokens?: number | null;
}

export interface StreamChunkEvent {
  request_id: string;
  chunk: string;
}
export interface StreamDoneEvent {
  request_id: string;
}
export interface StreamErrorEvent {
  request_id: string;
  error: string;
  /** The error's kind, where the core names one. */
  error_kind?: string;
}
export interface ToolCallEvent {
  request_id: string;
  call_id: string;
  name: string;
  arguments: string;
  requires_approval: boolean;
  /** Where the call's paths really lead (through every link), where that is not the path given. */
  real_paths?: string[] | null;
}
export interface ToolPendingEvent {
  request_id: string;
  call_id: string;
  /** Why a call that would run on its own asks (e.g. the command sandbox cannot start). */
  note?: string | null;
  /** How long the approval waits from now, in seconds. */
  timeout_secs?: number | null;
  /** A command the user allowed with "same command" whose grant a line in the sandbox spent since. */
  same_spent?: boolean | null;
  /**
   * A command that runs outside once approved: a file in its folder, or one it names, that a line in
   * the sandbox wrote (`complete` false: the folder, too full to look at every file).
   */
  sandbox_written?: SandboxWritten | null;
}
/**
 * What lines in the sandbox changed where an asking command runs: the files (one the command
 * names first; past those shown, `more` counts the rest), whether every entry was looked at, and
 * whether anything was found (not: `paths` holds the folder that was too full to look at whole).
 */
export interface SandboxWritten {
  paths: string[];
  more: number;
  complete: boolean;
  found: boolean;
}
export interface ToolResultEvent {
  request_id: string;
  call_id: string;
  name: string;
  success: boolean;
  output: string;
  error?: string | null;
}
export interface ToolRejectedEvent {
  request_id: string;
  call_id: string;
  reason: string;
  timeout_secs?: number | null;
}
export interface TodoItem {
  id: string;
  content: string;
  status: string;
}
export interface TodosUpdateEvent {
  request_id: string;
  todos: TodoItem[];
}
export type ClarificationType =
  | 'missing_info'
  | 'ambiguous_requirement'
  | 'approach_choice'
  | 'risk_confirmation'
  | 'suggestion';
export interface ClarificationEvent {
  request_id: string;
  call_id: string;
  /** One of `ClarificationType` as the core sends it; another word is kept as it came. */
  clarification_type: string;
  question: string;
  options?: string[] | null;
  context?: string | null;
}
export interface PetClarificationEvent {
  request_id: string;
  call_id: string;
  pet_name: string;
  question: string;
}
export interface PetToolCallEvent {
  request_id: string;
  call_id: string;
  tool_call_id: string;
  tool_name: string;
  tool_arguments: string;
}
export interface PetToolResultEvent {
  request_id: string;
  call_id: string;
  tool_call_id: string;
  success: boolean;
  output: string;
  error?: string | null;
}
export interface ThinkingChunkEvent {
  request_id: string;
  chunk: string;
}
export interface ThinkingDoneEvent {
  request_id: string;
  full_thinking: string;
}

/** `get_session_context_info`'s `data`. */
export interface SessionContextInfo {
  total_prompt_tokens: number;
  total_completion_tokens: number;
  total_tokens: number;
  message_count: number;
  has_compression: boolean;
  compression_summary?: string | null;
  compressed_up_to_message_index?: number | null;
  compressed_at?: string | null;
}

export interface CompressContextResponse {
  success: boolean;
  summary: string;
  compressed_up_to_message_index: number;
  total_prompt_tokens: number;
  total_completion_tokens: number;
}

export type ApprovalScope = 'once' | 'run_same_command' | 'run_all_commands';

export interface CompressSessionContextRequest {
  session_id: string;
  keep_recent_pairs: number;
}

export interface ScheduledTaskSummary {
  title?: string;
  cron?: string;
  cron_expression?: string;
  mode?: string;
  prompt?: string;
  [key: string]: unknown;
}
