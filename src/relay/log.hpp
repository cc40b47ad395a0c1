#pragma once
// The one writer of relay events: each goes to its registry entry's ring, a line of
// remote_chat_logs.jsonl and a row of remote_chat_logs. Failures never reach the caller.
// The list and clean-up of those logs for the page.
//
// Safe for concurrent access from any thread: the file is written under one mutex.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "relay/registry.hpp"

namespace relay {

inline constexpr std::uintmax_t kRelayLogCompactBytes = 6291456;
inline constexpr std::size_t kRelayLogKeepLines = 4000;

std::filesystem::path relay_log_file_path();

// key: the registry key of the relay ("__legacy__" for a platform-wide one).
void append_relay_log(const std::string& key, const std::string& direction, const std::optional<std::string>& chat_id,
                      const std::optional<std::string>& message_id, const std::optional<std::string>& event_id,
                      const std::string& preview, const std::string& status,
                      const std::optional<std::string>& sender_id = std::nullopt);

std::string serialize_relay_log_item(const RelayLogItem& item);
// The items of the file, oldest first; lines that do not parse are skipped (each line decoded on
// its own, so a broken line hides nothing after it).
core::Result<std::vector<RelayLogItem>> read_relay_log_file();
std::vector<RelayLogItem> recent_relay_logs_from_file();  // newest 40, newest first

struct ListRemoteLogsRequest {
  std::optional<std::uint32_t> limit;
  std::optional<std::uint64_t> cursor;
  std::optional<std::string> platform;
  static const core::RecordDesc& record();
};
struct CleanupRemoteLogsRequest {
  std::optional<std::uint32_t> keep_days;
  static const core::RecordDesc& record();
};
struct RemoteChatLogPage {
  std::vector<RelayLogItem> items;
  std::optional<std::uint64_t> next_cursor;
  std::uint64_t total = 0;
  std::uint32_t limit = 0;
  static const core::RecordDesc& record();
};
struct RemoteChatLogCleanupResult {
  std::uint64_t removed = 0;
  std::uint64_t remaining = 0;
  std::optional<std::uint32_t> keep_days;
  static const core::RecordDesc& record();
};

RemoteChatLogPage list_remote_chat_logs(std::uint32_t limit, std::uint64_t offset, const std::optional<std::string>& platform);
core::Result<RemoteChatLogCleanupResult> cleanup_remote_chat_logs(std::optional<std::uint32_t> keep_days);

RemoteChatLogPage list_remote_logs_cmd(const ListRemoteLogsRequest& req);
core::Result<RemoteChatLogCleanupResult> cleanup_remote_logs_cmd(const CleanupRemoteLogsRequest& req);

}  // namespace relay
