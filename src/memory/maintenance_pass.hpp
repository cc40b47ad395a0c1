#pragma once
// One maintenance pass: the fast model rewrites a role's memory index, detail files and soul from
// the latest turn. Passes run one at a time in the process.
//
// Safe to call from any thread: a process-wide lock lets one pass run at a time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace memory {

// One message line of the session log as the pass sees it.
struct RecentDialogueEntry {
  std::string role;
  std::string text;  // the content when it is a JSON string, else empty
};

struct MaintenancePassInput {
  std::string mode;
  std::string session_id;
  std::vector<RecentDialogueEntry> recent;
  std::string user_text;
  std::string assistant_text;
  std::optional<std::string> character_id;
};

struct MemoryDetailUpdate {
  std::string slug;
  std::string content;  // empty: delete the detail file
  static const core::RecordDesc& record();
};

struct MemorySoulMaintenanceOutput {
  bool memory_updated = false;
  bool soul_updated = false;
  std::optional<std::string> memory_content;
  std::optional<std::string> memory_index_content;
  std::optional<std::vector<MemoryDetailUpdate>> memory_details;
  std::optional<std::string> soul_content;
  static const core::RecordDesc& record();
};

inline constexpr std::size_t kMaintenanceTextChars = 1200;
inline constexpr std::size_t kMaintenanceFileChars = 20000;

// Over 1200 characters: the first 1200 and "\n...[内容已截断]".
std::string truncate_for_maintenance(std::string_view text);
// "{label} 长度超过上限（20000 字符），已拒绝写入" over 20000 characters.
core::Status ensure_within_length_cap(std::string_view label, std::string_view content);
// The whole answer, a fenced block, or the text from the first "{" to the last "}".
// Error: "后台记忆维护返回内容无法解析为 JSON".
core::Result<MemorySoulMaintenanceOutput> parse_maintenance_answer(std::string_view answer);

// The model call of a pass: the two messages (system, user) → the answer text or an error text.
// The installed environment's (MaintenanceEnv::model_call, maintenance.hpp), else the fast tier.
using MaintenanceModelCall = std::function<core::Result<std::string>(const std::string& system, const std::string& user)>;

// Runs one pass (blocks for the model call). Blank texts succeed at once. A role that is no
// longer in the store gets nothing written. Every check of the answer runs before the first
// write, so a refused answer changes no file; files are replaced atomically.
core::Status run_memory_maintenance(const MaintenancePassInput& input);
// The same pass, telling how many files it changed (0: the answer asked for no change, or for
// the files as they were).
core::Result<int> run_memory_maintenance_counted(const MaintenancePassInput& input);

}  // namespace memory
