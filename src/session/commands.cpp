/*
 * Binds the page's command names to the functions that carry them out. Each row gives the JSON
 * argument keys in the order of the function's parameters, so an incoming call is decoded by key
 * and passed on by position. Rows added as tasks run apart from the command thread, and the sync
 * rows run on it. Registering fills the given table and runs no command.
 */
#include "session/commands.hpp"

#include "core/commands.hpp"
#include "session/data.hpp"
#include "session/session.hpp"

namespace session {

void register_commands(core::CommandTable& t) {
  // Reads that can take long (whole windows of rows, folder scans, big files) run as tasks, so
  // they never hold the command thread.
  core::add_task(t, "list_sessions", {"limit", "cursor", "characterId"}, list_sessions);
  // The keys match parameters by position, not by their C++ names: sessionId below feeds a
  // parameter called id. Changing a function's parameter order means changing its key list too.
  core::add_task(t, "list_tasks", {"limit"}, list_tasks);
  core::add_task(t, "get_session_detail", {"sessionId", "messageLimit"}, get_session_detail);
  core::add_task(t, "get_session_messages_page", {"sessionId", "offset", "limit"}, get_session_messages_page);
  core::add_sync(t, "list_attachment_allowed_roots", {"sessionId"}, list_attachment_allowed_roots);
  core::add_sync(t, "get_working_directory", {"sessionId"}, get_working_directory);
  core::add_sync(t, "delete_session_cmd", {"sessionId", "cascade"}, delete_session_cmd);
  core::add_sync(t, "rename_session_cmd", {"sessionId", "title"}, rename_session_cmd);
  core::add_sync(t, "archive_session_cmd", {"sessionId", "cascade"}, archive_session_cmd);
  core::add_sync(t, "set_session_pinned_cmd", {"sessionId", "pinned"}, set_session_pinned_cmd);
  core::add_sync(t, "get_default_session_cmd", {"characterId"}, get_default_session_cmd);
  // The page's name for this command has no _cmd suffix, although the function behind it does.
  core::add_sync(t, "fork_session", {"sessionId", "forkAtMessageIndex"}, fork_session_cmd);

  core::add_sync(t, "list_session_folders_cmd", {"characterId"}, list_session_folders_cmd);
  core::add_sync(t, "create_session_folder_cmd", {"name", "characterId"}, create_session_folder_cmd);
  core::add_sync(t, "rename_session_folder_cmd", {"folderId", "name"}, rename_session_folder_cmd);
  core::add_sync(t, "delete_session_folder_cmd", {"folderId"}, delete_session_folder_cmd);
  core::add_sync(t, "move_session_to_folder_cmd", {"sessionId", "folderId"}, move_session_to_folder_cmd);

  core::add_sync(t, "get_local_paths_cmd", {}, get_local_paths_cmd);
  core::add_sync(t, "get_zelvik_info", {}, get_zelvik_info);
  core::add_sync(t, "list_log_files_cmd", {}, list_log_files_cmd);
  core::add_sync(t, "clear_history_sessions_cmd", {}, clear_history_sessions_cmd);
  core::add_sync(t, "clear_model_configs_cmd", {}, clear_model_configs_cmd);
  // The app entry is the application handle carried by the call, which the reset uses to ask for a
  // restart; the page does not send it in its arguments.
  core::add_sync(t, "reset_all_config_cmd", {"app"}, reset_all_config_cmd);

  core::add_sync(t, "add_favorite_cmd", {"req"}, add_favorite_cmd);
  core::add_sync(t, "remove_favorite_cmd", {"favoriteId"}, remove_favorite_cmd);
  core::add_sync(t, "list_favorites_cmd", {"characterId", "limit", "offset"}, list_favorites_cmd);
  core::add_sync(t, "get_database_stats_cmd", {}, collect_database_stats);
  core::add_sync(t, "clear_memory_data_cmd", {}, clear_memory_data_cmd);
}

}  // namespace session
