#pragma once
// Table operations on remote_chat_logs that the retention clean-up and the relay's log commands
// share.

#include <cstdint>

#include "core/error.hpp"

namespace zv_stat {

// Deletes rows whose created_at lies more than `days` days before now; the number deleted.
core::Result<std::int64_t> delete_remote_chat_logs_before(std::uint32_t days);
// Deletes every row; the number deleted.
core::Result<std::int64_t> clear_remote_chat_logs_table();

}  // namespace zv_stat

#include <optional>
#include <string>
#include <vector>

namespace zv_stat {

// One relay event as the table keeps it.
struct RemoteChatLogRow {
  std::string created_at;
  std::string platform;
  std::string direction;
  std::optional<std::string> chat_id;
  std::optional<std::string> message_id;
  std::optional<std::string> event_id;
  std::string preview;
  std::string status;
  std::optional<std::string> sender_id;  // kept in user_name
  std::optional<std::string> relay_key;  // kept in session_id: which relay wrote it
};

struct RemoteChatLogRows {
  std::uint64_t total = 0;
  std::vector<RemoteChatLogRow> rows;  // newest first
};

core::Status insert_remote_chat_log(const RemoteChatLogRow& row);
// One page, newest first (created_at, then id); with a platform only its rows.
core::Result<RemoteChatLogRows> query_remote_chat_logs(std::uint32_t limit, std::uint64_t offset,
                                                       const std::optional<std::string>& platform);

}  // namespace zv_stat
