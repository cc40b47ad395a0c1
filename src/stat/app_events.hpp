#pragma once
// Application events (listed for the page) and the 14-day retention of every kind of
// diagnostics: log files, app events, relay log rows and debug trace files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace zv_stat {

inline constexpr std::int64_t kDiagnosticsRetentionSeconds = 1209600;  // 14 days

struct AppEvent {
  std::int64_t id = 0;
  std::string created_at;
  std::string level;
  std::string category;
  std::string source;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> session_id;
  static const core::RecordDesc& record();
};

// Newest first; limit defaults to 100 and is kept within 1..1000. Filters are used unchanged.
core::Result<std::vector<AppEvent>> list_app_events(const std::optional<std::string>& level,
                                                    const std::optional<std::string>& category,
                                                    std::optional<std::uint32_t> limit);

// Removes diagnostics older than 14 days. Never fails and reports nothing.
void cleanup_expired_diagnostics();
// The page's log clean-up: cleanup_expired_diagnostics, then the database's write-ahead log
// folded back into its file.
void cleanup_logs();
// The same, answered as the page's command: {"status": "ok", "message": "日志清理完成"}.
core::Json cleanup_logs_cmd();

}  // namespace zv_stat
