// Records of the session, file-manager and data-folder commands, named as the core names them.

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

export interface DirectoryEntryInfo {
  name: string;
  path: string;
  type: 'folder' | 'file';
  ext: string | null;
  size_bytes: number | null;
  modified_at: string;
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
