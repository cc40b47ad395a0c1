#pragma once
// Running a scheduled task: one non-streaming chat turn with a scheduler source, its outcome
// written back to the stored task; the retry wrapper of cron runs; the run bookkeeping; the set
// of task ids being run; and run-now.
//
// Safe for concurrent access from any thread: the set of tasks being run is kept under one mutex.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "chat/request.hpp"
#include "core/error.hpp"
#include "core/record.hpp"
#include "scheduler/store.hpp"

namespace scheduler {

inline constexpr int kStaleSeconds = 21600;

struct ScheduledRunResult {
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  bool success = false;
};

struct RunTaskNowResult {
  std::string task_id;
  bool success = false;
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  static const core::RecordDesc& record();
};

// The chat turn that runs tasks and heartbeats: the installed scheduler environment's (env.hpp).
chat::ChatReply run_chat_turn(const chat::ChatAssistantRequest& request);

// The claim on one id of the set of tasks being run; released when destroyed.
class RunningTaskSlot {
 public:
  RunningTaskSlot() = default;
  explicit RunningTaskSlot(std::string id) : id_(std::move(id)) {}
  ~RunningTaskSlot();
  RunningTaskSlot(RunningTaskSlot&& o) noexcept : id_(std::exchange(o.id_, std::nullopt)) {}
  RunningTaskSlot& operator=(RunningTaskSlot&& o) noexcept;
  RunningTaskSlot(const RunningTaskSlot&) = delete;
  RunningTaskSlot& operator=(const RunningTaskSlot&) = delete;
  const std::string& id() const { return *id_; }
  void release();

 private:
  std::optional<std::string> id_;
};

// Trims the id; none when it is blank or already claimed.
std::optional<RunningTaskSlot> claim_running_task_slot(std::string_view task_id);
bool is_task_slot_claimed(std::string_view task_id);

chat::ChatAssistantRequest scheduled_run_request(const ScheduledTask& task, const std::optional<std::string>& event);
ScheduledRunResult run_scheduled_task(const ScheduledTask& task, const std::optional<std::string>& event);
void run_scheduled_task_with_retries(RunningTaskSlot slot, ScheduledTask task);

// A chat turn retried by llm::kBackgroundRetry (up to five tries); each retry writes the line
// "{what}（{who}, 第 N 次重试, 等待 Ns）: error" to standard error (and the log) and waits its
// back-off on the clock. Returns the last error, none on success.
std::optional<std::string> run_turn_with_retries(const chat::ChatAssistantRequest& request, std::string_view what,
                                                 std::string_view who);

ScheduledTask mark_task_running(ScheduledTask& task, const std::string& started_at, const std::string& updated_at);
bool is_task_run_stale(std::string_view running_since, core::TimePoint now);
bool mark_stale_task_failed(ScheduledTask& task, const std::string& now_text);
std::string stale_run_message();

// Which start made a run is the scheduler's own record, outside the task file: the slots of this
// process. A task is marked running only while this process holds its slot (the mark comes after
// the claim, the outcome clears it before the release), so a task marked running whose slot no
// one here holds was marked by a start that is gone: that run has ended. The six-hour rule is for
// the runs of this process.
inline constexpr const char* kInterruptedRunMessage = "上次执行因程序退出而中断";
bool is_run_of_gone_start(const ScheduledTask& task);
// Ends such a run as interrupted (error, the message, no running_since); true when that changed
// the task. It then runs again on its schedule.
bool mark_interrupted_task_run(ScheduledTask& task, const std::string& now_text);

// The command body; it runs as a task (the dispatcher puts it on the task pool), marks the task
// running, runs one attempt with the event "manual" and answers with that attempt.
core::Result<RunTaskNowResult> run_scheduled_task_now_cmd(std::string_view task_id);

}  // namespace scheduler
