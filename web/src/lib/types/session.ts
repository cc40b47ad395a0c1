// Records of the session, data-folder and favourites commands, named as the core names them.

export interface SessionListItem {
  id: string;
  state: 'Active' | 'Paused' | 'Completed' | 'Crashed';
  created_at: string | null;
  updated_at: string | null;
  project_path: string | null;
  message_count: number;
  steps: number;
  title: string | null;
  source: string | null;
  source_label: string | null;
  source_platform: string | null;
  source_chat_id: string | null;
  pinned: boolean;
  character_id: string | null;
  parent_session_id?: string;
  fork_at_message_index?: number;
  child_session_ids?: string[];
  folder_id?: string;
  read_only: boolean;
}

export interface ContextCompression {
  summary: string;
  compressed_up_to_message_index: number;
  compressed_at: string;
  total_compressed_prompt_tokens?: number;
  total_compressed_completion_tokens?: number;
}

/** `get_session_detail`'s `info`: the list form with the process id and the compression state. */
export interface SessionDetailInfo extends SessionListItem {
  pid: number | null;
  context_compression?: ContextCompression;
}

/** One line of a session's message log; keys other than these three are kept as they were written. */
export interface SessionMessage {
  role: string;
  content: unknown;
  timestamp: string | null;
  [extra: string]: unknown;
}

/** A turn running in the session: its request id and the `chat-stream-*` events it sent so far. */
export interface RunningTurnRecord {
  request_id: string;
  events: { name: string; payload: unknown }[];
}

export interface SessionDetail {
  info: SessionDetailInfo;
  messages: SessionMessage[];
  messages_truncated: boolean;
  omitted_message_count: number;
  /**
   * The log's count is still being made (a long log copied in from elsewhere): older messages
   * exist, `omitted_message_count` is 0 until `session-messages-counted` tells it is done.
   */
  omitted_count_pending?: boolean;
  /** The turn running in the session now (null: none), for a page that did not send it. */
  running_turn?: RunningTurnRecord | null;
}

export interface SessionMessagesPage {
  messages: SessionMessage[];
  has_more: boolean;
}

export interface ListSessionsQuery {
  limit?: number;
  /** How many sessions to skip. */
  cursor?: number;
  characterId?: string;
}

export type TaskStatus = 'running' | 'paused' | 'completed' | 'failed' | 'queued';

export interface TaskStep {
  label: string;
  done: boolean;
  in_progress: boolean;
}

export interface TaskItem {
  id: string;
  title: string;
  description: string;
  status: TaskStatus;
  progress: number;
  created_at: string | null;
  updated_at: string | null;
  project_path: string | null;
  message_count: number;
  steps: TaskStep[];
}

export interface SessionFolder {
  id: string;
  name: string;
  sort_order: number;
  character_id: string;
}

export interface DataDirectoryItem {
  label: string;
  path: string;
  description: string;
}

export interface LogFileEntry {
  name: string;
  kind: 'all' | 'error';
  path: string;
  size_bytes: number;
  modified_at: string | null;
}

export interface DatabaseStats {
  usage_events: number;
  pricing_rules: number;
  memory_entries: number;
  app_events: number;
  remote_chat_logs: number;
  db_size_bytes: number;
  schema_version: number;
}

export interface LoggingInfo {
  instance_id: string;
  log_dir: string;
  error_log_dir: string;
  current_log_file: string;
  current_error_log_file: string;
  retention_days: number;
}

export interface AppInfo {
  zelvik_dir: string;
  exists: boolean;
  settings_configured: boolean;
  sessions_count: number;
  memory_count: number;
  logging: LoggingInfo;
  database: Partial<DatabaseStats>;
}

/** The message a favourite keeps, and an optional note. */
export type AddFavoriteRequest = Pick<FavoriteEntry, 'session_id' | 'character_id' | 'message_role' | 'message_content' | 'message_timestamp'> &
  Partial<Pick<FavoriteEntry, 'note'>>;

export interface ListFavoritesQuery {
  characterId?: string;
  limit?: number;
  offset?: number;
}

export interface FavoriteEntry {
  id: string;
  session_id: string;
  character_id: string;
  message_role: string;
  message_content: string;
  message_timestamp: string;
  note: string;
  created_at: string;
}
