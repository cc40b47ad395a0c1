#include "stat/remote_logs.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/clock.hpp"
#include "usage_db/usage_db.hpp"

namespace stats {

core::Result<std::int64_t> delete_remote_chat_logs_before(std::uint32_t days) {
  const std::string cutoff =
      usage_db::to_rfc3339_string(core::clock().now() - std::chrono::seconds(static_cast<std::int64_t>(days) * 86400));
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::int64_t> {
    auto stmt = db.prepare("DELETE FROM remote_chat_logs WHERE created_at < ?1");
    core::Status st = stmt ? stmt->bind(1, cutoff) : core::Status(std::unexpected(stmt.error()));
    if (st) st = usage_db::step_done(*stmt);
    if (!st) return core::fail(fmt::format("清理远程聊天日志失败: {}", st.error().message));
    return static_cast<std::int64_t>(db.changes());
  });
}

core::Result<std::int64_t> clear_remote_chat_logs_table() {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::int64_t> {
    auto stmt = db.prepare("DELETE FROM remote_chat_logs");
    core::Status st = stmt ? core::ok() : core::Status(std::unexpected(stmt.error()));
    if (st) st = usage_db::step_done(*stmt);
    if (!st) return core::fail(fmt::format("清空远程聊天日志失败: {}", st.error().message));
    return static_cast<std::int64_t>(db.changes());
  });
}

}  // namespace stats
