#pragma once
// The scheduled tasks in settings/scheduled_tasks.toml: the records, the process-wide lock that
// every load-change-save holds, the cache that spares a re-read while the file is unchanged, the
// loader (which normalises each task's mode and writes that back) and the one update a finished
// run makes.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace scheduler {

// The scheduler's log target.
inline constexpr std::string_view kTarget = "zelvik_work_lib::scheduler";

struct ScheduledTask {
  std::string id;
  std::string title;
  std::string cron;
  std::string prompt;
  std::string mode;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_triggered_at;
  std::optional<std::string> last_run_status;  // "running", "success" or "error"
  std::optional<std::string> last_error;
  std::optional<std::string> last_session_id;
  std::optional<std::string> running_since;
  static const core::RecordDesc& record();
};

struct ScheduledTaskStore {
  std::vector<ScheduledTask> tasks;
  static const core::RecordDesc& record();
};

struct TaskRunOutcome {
  std::string started_at;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  bool success = false;
};

// "2025-06-02T01:00:00.123456700+00:00": UTC, offset written +00:00, the shortest of 0, 3, 6 or
// 9 fraction digits that shows the value exactly.
std::string task_time_text(core::TimePoint t);
// The current time (core::clock()) in that form.
std::string task_time_now();
// Any RFC 3339 text; none when it is not one.
std::optional<core::TimePoint> parse_task_time(std::string_view text);

std::filesystem::path scheduled_tasks_path();

// Held for the whole of every load-change-save of the store.
using StoreGuard = std::unique_lock<std::mutex>;
core::Result<StoreGuard> lock_scheduled_task_store();

// Callers hold the store lock. A copy the caller owns.
core::Result<ScheduledTaskStore> load_scheduled_task_store();
// Callers hold the store lock. A file that no longer reads as a store is moved aside first.
core::Status save_scheduled_task_store(const ScheduledTaskStore& store);

// "chat" for blank, "chat" or "agent" (trimmed, ASCII case ignored); else "mode 仅支持 chat".
core::Result<std::string> normalize_task_mode(std::string_view mode);

// Takes the store lock itself; changes only the run fields of that task.
core::Status record_task_run_result(std::string_view task_id, const TaskRunOutcome& outcome);

}  // namespace scheduler
