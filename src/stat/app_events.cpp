/*
 * Builds the listing of application events from whichever filters are present, and deletes
 * diagnostics that have passed the retention age. The clean-up runs as a chain: cleanup_logs_cmd
 * calls cleanup_logs, which calls cleanup_expired_diagnostics. Its steps share only the age limit,
 * and their errors are dropped, so one that fails does not stop the next. File ages are compared
 * in the file system's clock, row ages as text.
 */
#include "stat/app_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/clock.hpp"
#include "debug_trace/debug_trace.hpp"
#include "logging/logging.hpp"
#include "stat/remote_logs.hpp"
#include "usage_db/usage_db.hpp"

namespace zv_stat {

namespace fs = std::filesystem;

ZV_RECORD(AppEvent,
          req("id", &Self::id),
          req("created_at", &Self::created_at),
          req("level", &Self::level),
          req("category", &Self::category),
          req("source", &Self::source),
          req("message", &Self::message),
          req("detail", &Self::detail),
          req("session_id", &Self::session_id))

namespace {

// The column order is what list_app_events counts on when it reads by index 0 to 7. The trailing
// space lets a WHERE or ORDER BY be appended directly.
constexpr const char* kColumns =
    "SELECT id, created_at, level, category, source, message, detail, session_id FROM app_events ";

// Wall time of the cut-off in the clock of file times.
fs::file_time_type file_cutoff() {
  const auto now = core::clock().now() - std::chrono::seconds(kDiagnosticsRetentionSeconds);
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is compared with a last_write_time.
  return fs::file_time_type::clock::from_sys(now);
}

void prune_log_folder(const fs::path& dir, fs::file_time_type cutoff) {
  std::error_code ec;
  // With an error code a missing folder is reported instead of thrown, and the function then
  // leaves with nothing removed.
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2) continue;  // a link counts as what it points to
    // The match is exact and case-sensitive: "run.error.log" has the extension ".log", while
    // "OLD.LOG" is left alone.
    if (it->path().extension() != ".log") continue;
    const auto t = it->last_write_time(e2);
    // A file whose time cannot be read stays, and so does one written exactly at the cut-off.
    if (e2 || !(t < cutoff)) continue;
    fs::remove(it->path(), e2);
  }
}

void prune_trace_folders(const fs::path& root, fs::file_time_type cutoff) {
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code e2;
    // Top-level files stay; a link is never followed, so nothing outside traces/ is deleted.
    const auto kind = it->symlink_status(e2).type();
    if (e2 || kind != fs::file_type::directory) continue;
    const fs::path folder = it->path();
    fs::directory_iterator inner(folder, e2);
    if (e2) continue;
    // Counts entries that must stay. A folder with files of 15 days and 1 day ends at 1 and
    // remains; with old files alone it ends at 0 and is removed.
    std::size_t kept = 0;
    for (; inner != end; inner.increment(e2)) {
      if (e2) break;
      std::error_code e3;
      const auto st = inner->symlink_status(e3);
      if (e3) continue;
      if (st.type() != fs::file_type::regular) {
        ++kept;
        continue;
      }
      const auto t = inner->last_write_time(e3);
      if (e3 || !(t < cutoff)) {
        ++kept;
        continue;
      }
      fs::remove(inner->path(), e3);
    }
    if (kept == 0) {
      std::error_code e4;
      fs::remove(folder, e4);  // fails harmlessly when something is still inside
    }
  }
}

}  // namespace

core::Result<std::vector<AppEvent>> list_app_events(const std::optional<std::string>& level,
                                                    const std::optional<std::string>& category,
                                                    std::optional<std::uint32_t> limit) {
  // No limit gives 100, 0 becomes 1 and 5000 becomes 1000.
  const std::int64_t n = std::clamp<std::uint32_t>(limit.value_or(100), 1, 1000);
  std::string sql = kColumns;
  // Placeholder numbers depend on which filters are present, and the filter values themselves stay
  // out of the text. With category alone, ?1 is the category and ?2 the limit.
  if (level && category) sql += "WHERE level = ?1 AND category = ?2 ORDER BY created_at DESC LIMIT ?3";
  else if (level) sql += "WHERE level = ?1 ORDER BY created_at DESC LIMIT ?2";
  else if (category) sql += "WHERE category = ?1 ORDER BY created_at DESC LIMIT ?2";
  else sql += "ORDER BY created_at DESC LIMIT ?1";

  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::vector<AppEvent>> {
    auto stmt = db.prepare(sql);
    if (!stmt) return core::with_context(stmt.error(), "查询应用事件失败: {}");
    core::Status st = core::ok();
    // Counting up while binding in the order level, category, limit reproduces the numbering
    // chosen above, so the two must change together.
    int i = 0;
    if (st && level) st = stmt->bind(++i, *level);
    if (st && category) st = stmt->bind(++i, *category);
    if (st) st = stmt->bind(++i, n);
    if (!st) return core::with_context(st.error(), "查询应用事件失败: {}");
    std::vector<AppEvent> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return core::with_context(row.error(), "读取应用事件失败: {}");
      if (!*row) break;
      AppEvent e;
      e.id = stmt->column_int64(0);
      e.created_at = stmt->column_text(1);
      e.level = stmt->column_text(2);
      e.category = stmt->column_text(3);
      e.source = stmt->column_text(4);
      e.message = stmt->column_text(5);
      // NULL leaves the optional empty, which keeps it distinct from stored empty text.
      if (!stmt->column_is_null(6)) e.detail = stmt->column_text(6);
      if (!stmt->column_is_null(7)) e.session_id = stmt->column_text(7);
      out.push_back(std::move(e));
    }
    return out;
  });
}

void cleanup_expired_diagnostics() {
  // 1. Log files of earlier runs, one level deep in logs/ and logs/errors/.
  {
    const auto cutoff = file_cutoff();
    prune_log_folder(logging::logs_dir(), cutoff);
    prune_log_folder(logging::error_logs_dir(), cutoff);
  }
  // 2. App events, by their created_at text (equal to the cut-off stays).
  {
    // The comparison is between texts, so it follows time only while rows use the same UTC layout
    // as this string. At 2025-03-20T00:00:00Z the cut-off is midnight of 2025-03-06.
    const std::string cutoff =
        usage_db::to_rfc3339_string(core::clock().now() - std::chrono::seconds(kDiagnosticsRetentionSeconds));
    (void)usage_db::with_usage_db([&](core::Db& db) -> core::Status {
      ZV_TRY(stmt, db.prepare("DELETE FROM app_events WHERE created_at < ?1"));
      ZV_CHECK(stmt->bind(1, cutoff));
      return usage_db::step_done(*stmt);
    });
  }
  // 3. Relay log rows.
  (void)delete_remote_chat_logs_before(static_cast<std::uint32_t>(kDiagnosticsRetentionSeconds / 86400));
  // 4. Trace files, and session folders left empty.
  prune_trace_folders(debug_trace::debug_traces_dir(), file_cutoff());
}

void cleanup_logs() {
  // Pruning goes first so that the checkpoint also folds in the deletions it has just written.
  cleanup_expired_diagnostics();
  (void)usage_db::with_usage_db([](core::Db& db) -> core::Status { return db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
}

core::Json cleanup_logs_cmd() {
  cleanup_logs();
  return core::Json::object({{"status", "ok"}, {"message", "日志清理完成"}});
}

}  // namespace zv_stat
