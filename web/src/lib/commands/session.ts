// The session commands: the session list and its folders, messages, tasks, working folders, the
// data folder and logs, the favourites and the data clean-up.

import { invokeEnvelope } from '../invoke';
import type { CleanupReply, PendingReply } from '../types/command';
import type {
  AddFavoriteRequest,
  AppInfo,
  DatabaseStats,
  DataDirectoryItem,
  FavoriteEntry,
  ListFavoritesQuery,
  ListSessionsQuery,
  LogFileEntry,
  SessionDetail,
  SessionFolder,
  SessionListItem,
  SessionMessagesPage,
  TaskItem,
} from '../types/session';

// ---- sessions

export function listSessions(query: ListSessionsQuery = {}): PendingReply<SessionListItem[]> {
  return invokeEnvelope('list_sessions', { ...query });
}

/** The session with its messages; with `messageLimit`, only the last ones. */
export function getSessionDetail(sessionId: string, messageLimit?: number): PendingReply<SessionDetail> {
  return invokeEnvelope('get_session_detail', { sessionId, messageLimit });
}

export function getSessionMessagesPage(sessionId: string, offset: number, limit: number): PendingReply<SessionMessagesPage> {
  return invokeEnvelope('get_session_messages_page', { sessionId, offset, limit });
}

/** `cascade` also deletes the sessions forked from it. */
export function deleteSession(sessionId: string, cascade?: boolean): PendingReply<null> {
  return invokeEnvelope('delete_session_cmd', { sessionId, cascade });
}

export function renameSession(sessionId: string, title: string): PendingReply<null> {
  return invokeEnvelope('rename_session_cmd', { sessionId, title });
}

export function archiveSession(sessionId: string, cascade?: boolean): PendingReply<null> {
  return invokeEnvelope('archive_session_cmd', { sessionId, cascade });
}

export function setSessionPinned(sessionId: string, pinned: boolean): PendingReply<null> {
  return invokeEnvelope('set_session_pinned_cmd', { sessionId, pinned });
}

/** The role's own session, made when it has none yet. */
export function getDefaultSession(characterId: string): PendingReply<SessionListItem> {
  return invokeEnvelope('get_default_session_cmd', { characterId });
}

export function forkSession(sessionId: string, forkAtMessageIndex: number): PendingReply<SessionListItem> {
  return invokeEnvelope('fork_session', { sessionId, forkAtMessageIndex });
}

export function listTasks(limit?: number): PendingReply<TaskItem[]> {
  return invokeEnvelope('list_tasks', { limit });
}

// ---- folders

export function listSessionFolders(characterId: string): PendingReply<SessionFolder[]> {
  return invokeEnvelope('list_session_folders_cmd', { characterId });
}

export function createSessionFolder(name: string, characterId: string): PendingReply<SessionFolder> {
  return invokeEnvelope('create_session_folder_cmd', { name, characterId });
}

export function renameSessionFolder(folderId: string, name: string): PendingReply<null> {
  return invokeEnvelope('rename_session_folder_cmd', { folderId, name });
}

export function deleteSessionFolder(folderId: string): PendingReply<null> {
  return invokeEnvelope('delete_session_folder_cmd', { folderId });
}

/** Without a folder the session leaves the one it is in. */
export function moveSessionToFolder(sessionId: string, folderId?: string): PendingReply<null> {
  return invokeEnvelope('move_session_to_folder_cmd', { sessionId, folderId });
}

// ---- working folders

/** The folders attachments may come from; empty when every folder is allowed. */
export function listAttachmentAllowedRoots(sessionId?: string): PendingReply<string[]> {
  return invokeEnvelope('list_attachment_allowed_roots', { sessionId });
}

/** The session's workspace folder, or the shared one without a session. */
export function getWorkingDirectory(sessionId?: string): PendingReply<string> {
  return invokeEnvelope('get_working_directory', { sessionId });
}

// ---- data folder and logs

export function getLocalPaths(): PendingReply<{ items: DataDirectoryItem[] }> {
  return invokeEnvelope('get_local_paths_cmd', {});
}

export function getZelvikInfo(): PendingReply<AppInfo> {
  return invokeEnvelope('get_zelvik_info', {});
}

export function listLogFiles(): PendingReply<LogFileEntry[]> {
  return invokeEnvelope('list_log_files_cmd', {});
}

export function cleanupLogs(): PendingReply<CleanupReply> {
  return invokeEnvelope('cleanup_logs_cmd', {});
}

export function getDatabaseStats(): PendingReply<DatabaseStats> {
  return invokeEnvelope('get_database_stats_cmd', {});
}

// ---- clearing data

export function clearHistorySessions(): PendingReply<null> {
  return invokeEnvelope('clear_history_sessions_cmd', {});
}

export function clearMemoryData(): PendingReply<null> {
  return invokeEnvelope('clear_memory_data_cmd', {});
}

export function clearModelConfigs(): PendingReply<null> {
  return invokeEnvelope('clear_model_configs_cmd', {});
}

/** Removes every setting and restarts the program. */
export function resetAllConfig(): PendingReply<null> {
  return invokeEnvelope('reset_all_config_cmd', {});
}

// ---- favourites

export function addFavorite(req: AddFavoriteRequest): PendingReply<FavoriteEntry> {
  return invokeEnvelope('add_favorite_cmd', { req });
}

export function removeFavorite(favoriteId: string): PendingReply<null> {
  return invokeEnvelope('remove_favorite_cmd', { favoriteId });
}

export function listFavorites(query: ListFavoritesQuery = {}): PendingReply<FavoriteEntry[]> {
  return invokeEnvelope('list_favorites_cmd', { ...query });
}
