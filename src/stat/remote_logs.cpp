/*
 * Deletes, inserts and pages rows of remote_chat_logs, each operation running as one callback
 * inside usage_db::with_usage_db. Prepare and step failures come back wrapped in a message that
 * names the operation. Insert and query must agree on where fields live: sender_id goes to
 * user_name, relay_key to session_id and preview to content_preview.
 */
#include "stat/remote_logs.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "core/clock.hpp"
#include "usage_db/usage_db.hpp"

namespace zv_stat {

// The day count is widened to 64 bits before the multiplication: 50000 days is 4320000000 seconds,
// more than 32 bits hold. The cutoff is compared as text, so the result follows time order only
// while created_at is stored in the same RFC 3339 form. A row exactly at the cutoff stays.
core::Result<std::int64_t> delete_remote_chat_logs_before(std::uint32_t days) {
  const std::string cutoff =
      usage_db::to_rfc3339_string(core::clock().now() - std::chrono::seconds(static_cast<std::int64_t>(days) * 86400));
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::int64_t> {
    auto stmt = db.prepare("DELETE FROM remote_chat_logs WHERE created_at < ?1");
    if (!stmt) return core::with_context(stmt.error(), "清理远程聊天日志失败: {}");
    core::Status st = stmt->bind(1, cutoff);
    if (st) st = usage_db::step_done(*stmt);
    if (!st) return core::with_context(st.error(), "清理远程聊天日志失败: {}");
    return static_cast<std::int64_t>(db.changes());
  });
}

core::Result<std::int64_t> clear_remote_chat_logs_table() {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::int64_t> {
    auto stmt = db.prepare("DELETE FROM remote_chat_logs");
    if (!stmt) return core::with_context(stmt.error(), "清空远程聊天日志失败: {}");
    core::Status st = usage_db::step_done(*stmt);
    if (!st) return core::with_context(st.error(), "清空远程聊天日志失败: {}");
    return static_cast<std::int64_t>(db.changes());
  });
}

}  // namespace zv_stat

namespace zv_stat {

core::Status insert_remote_chat_log(const RemoteChatLogRow& row) {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Status {
    auto kept = db.cached(
        "\nINSERT INTO remote_chat_logs (created_at, platform, direction, chat_id, message_id, event_id, user_name, "
        "content_preview, status, error_message, session_id, metadata_json)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12)\n");
    if (!kept) return core::with_context(kept.error(), "写入远程聊天日志失败: {}");
    core::Stmt* stmt = &**kept;
    // Each bind runs only while st is still good, so the first failure skips the rest, including
    // the step, and is the error reported.
    core::Status st = core::ok();
    if (st) st = stmt->bind(1, row.created_at);
    if (st) st = stmt->bind(2, row.platform);
    if (st) st = stmt->bind(3, row.direction);
    if (st) st = stmt->bind(4, row.chat_id);
    if (st) st = stmt->bind(5, row.message_id);
    if (st) st = stmt->bind(6, row.event_id);
    if (st) st = stmt->bind(7, row.sender_id);
    if (st) st = stmt->bind(8, row.preview);
    if (st) st = stmt->bind(9, row.status);
    // error_message and, at 12, metadata_json are stored as NULL, since RemoteChatLogRow has no
    // field for either.
    if (st) st = stmt->bind(10, std::nullopt);
    if (st) st = stmt->bind(11, row.relay_key);
    if (st) st = stmt->bind(12, std::nullopt);
    if (st) st = usage_db::step_done(*stmt);
    if (!st) return core::with_context(st.error(), "写入远程聊天日志失败: {}");
    return {};
  });
}

core::Result<RemoteChatLogRows> query_remote_chat_logs(std::uint32_t limit, std::uint64_t offset,
                                                       const std::optional<std::string>& platform) {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<RemoteChatLogRows> {
    RemoteChatLogRows out;
    {
      // Counts the matching rows without limit or offset, so total stays the same from page to
      // page while the table is unchanged.
      auto stmt = db.prepare(platform ? "SELECT COUNT(*) FROM remote_chat_logs WHERE platform = ?1"
                                      : "SELECT COUNT(*) FROM remote_chat_logs");
      if (!stmt) return core::with_context(stmt.error(), "统计远程聊天日志失败: {}");
      if (platform) (void)stmt->bind(1, *platform);
      auto more = stmt->step();
      if (!more) return core::with_context(more.error(), "统计远程聊天日志失败: {}");
      const std::int64_t n = *more ? stmt->column_int64(0) : 0;
      out.total = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    // An offset above INT64_MAX is capped. A plain cast would turn 2^63 into a negative number,
    // which SQLite treats as offset 0, giving the first page instead of an empty one.
    const std::int64_t off = offset > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(offset);
    // The id breaks ties between rows with equal created_at; without it, such rows could repeat or
    // go missing across pages.
    auto stmt = db.prepare(
        platform ? "SELECT created_at, platform, direction, chat_id, message_id, event_id, content_preview, status, user_name, session_id FROM "
                   "remote_chat_logs WHERE platform = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3"
                 : "SELECT created_at, platform, direction, chat_id, message_id, event_id, content_preview, status, user_name, session_id FROM "
                   "remote_chat_logs ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2");
    if (!stmt) return core::with_context(stmt.error(), "查询远程聊天日志失败: {}");
    // With a platform the values go to ?1, ?2 and ?3; without one, limit moves to ?1 and offset to
    // ?2.
    int i = 1;
    if (platform) (void)stmt->bind(i++, *platform);
    (void)stmt->bind(i++, static_cast<std::int64_t>(limit));
    (void)stmt->bind(i, off);
    auto opt_text = [&](int c) -> std::optional<std::string> {
      if (stmt->column_is_null(c)) return std::nullopt;
      return stmt->column_text(c);
    };
    for (;;) {
      auto more = stmt->step();
      if (!more) return core::with_context(more.error(), "读取远程聊天日志失败: {}");
      if (!*more) break;
      RemoteChatLogRow r;
      r.created_at = stmt->column_text(0);
      r.platform = stmt->column_text(1);
      r.direction = stmt->column_text(2);
      r.chat_id = opt_text(3);
      r.message_id = opt_text(4);
      r.event_id = opt_text(5);
      // A NULL preview reads as "", because the field is not optional; the optional fields keep
      // NULL apart from "".
      r.preview = opt_text(6).value_or("");
      r.status = stmt->column_text(7);
      r.sender_id = opt_text(8);
      r.relay_key = opt_text(9);
      out.rows.push_back(std::move(r));
    }
    return out;
  });
}

}  // namespace zv_stat
