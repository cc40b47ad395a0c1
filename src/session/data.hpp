#pragma once
// The data section of the settings page: where everything is kept, the application's figures,
// the log files, favourites, and clearing history, memory, model settings or everything. These
// are the bodies of its commands.
//
// Safe to call from any thread; the relay's clean-up hook is installed and read under a mutex.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace core {
class AppHandle;
}

namespace session {

// {items: [{label, path, description}]} of the folders and files the program keeps.
core::Json get_local_paths_cmd();
// The work folder, session and memory counts, the log files in use and the database figures.
core::Json get_zelvik_info();
// Both log folders' files, newest first.
core::Json list_log_files_cmd();
core::Status clear_history_sessions_cmd();
// providers, tiers and the two speech stores.
core::Status clear_model_configs_cmd();
// Deletes every store, makes the initial files again and restarts the program shortly after
// the reply.
core::Status reset_all_config_cmd(const std::shared_ptr<core::AppHandle>& app);

struct AddFavoriteRequest {
  std::string session_id;
  std::string character_id;
  std::string message_role;
  std::string message_content;
  std::string message_timestamp;
  std::optional<std::string> note;
  static const core::RecordDesc& record();
};

struct FavoriteEntry {
  std::string id;
  std::string session_id;
  std::string character_id;
  std::string message_role;
  std::string message_content;
  std::string message_timestamp;
  std::string note;
  std::string created_at;
  static const core::RecordDesc& record();
};

core::Result<FavoriteEntry> add_favorite_cmd(const AddFavoriteRequest& req);
core::Status remove_favorite_cmd(std::string_view id);
// Newest first; limit absent 200, clamped to 1..1000.
core::Result<std::vector<FavoriteEntry>> list_favorites_cmd(const std::optional<std::string>& character_id,
                                                            std::optional<std::uint32_t> limit,
                                                            std::optional<std::uint32_t> offset);
// Row counts of the database's tables, its size and schema version.
core::Result<core::Json> collect_database_stats();
// Every memory file and entry; the default persona files and each role's memory files are made
// again.
core::Status clear_memory_data_cmd();

}  // namespace session
