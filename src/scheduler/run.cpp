/*
 * Runs a scheduled task as a chat turn and writes its outcome back to the store. Two records
 * describe a run: the task's stored fields, guarded by the store lock, and a set of claimed ids in
 * this process, guarded by its own mutex. Run-now settles a leftover mark, claims the id, marks
 * the task running and saves, all under the store lock, then drops that lock for the turn itself.
 * The retry path receives a slot that is already claimed and holds it across its attempts, each of
 * which records its own outcome.
 */
#include "scheduler/run.hpp"
#include "scheduler/store.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <mutex>
#include <set>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "llm/retry.hpp"
#include "scheduler/env.hpp"
#include "scheduler/stderr_lines.hpp"
#include "scheduler/waits.hpp"

namespace scheduler {

namespace {
}  // namespace

// The quoted names are the keys of the command's reply; an absent optional is written as null, as
// in "error":null after a success.
ZV_RECORD(RunTaskNowResult,
          req("task_id", &Self::task_id),
          req("success", &Self::success),
          opt("session_id", &Self::session_id),
          opt("error", &Self::error))

namespace {


struct RunningSet {
  std::mutex mu;
  std::set<std::string, std::less<>> ids;
};
// A function-local static is built on first use, and C++ makes that construction thread-safe.
RunningSet& running_task_ids() {
  static RunningSet s;
  return s;
}

void release_running_task_slot(const std::string& id) {
  auto& s = running_task_ids();
  std::lock_guard lock(s.mu);
  s.ids.erase(id);
}

}  // namespace

chat::ChatReply run_chat_turn(const chat::ChatAssistantRequest& request) {
  return scheduler_env()->run_turn(request);
}

RunningTaskSlot::~RunningTaskSlot() { release(); }

// The old claim is given up before the new one is taken: assigning a slot for "b" over one for "a"
// frees "a" and leaves the source empty, so "b" is freed once. The self check keeps a self-move
// from dropping its own claim.
RunningTaskSlot& RunningTaskSlot::operator=(RunningTaskSlot&& o) noexcept {
  if (this != &o) {
    release();
    id_ = std::exchange(o.id_, std::nullopt);
  }
  return *this;
}

// Clearing id_ makes a second call do nothing. Without it, the destructor after an explicit
// release could erase a claim that another run had taken on the same id in between.
void RunningTaskSlot::release() {
  if (id_) release_running_task_slot(*id_);
  id_.reset();
}

std::optional<RunningTaskSlot> claim_running_task_slot(std::string_view task_id) {
  const std::string id(core::trim(task_id));
  if (id.empty()) return std::nullopt;
  auto& s = running_task_ids();
  std::lock_guard lock(s.mu);
  // The insert is both test and claim under one lock, so of two callers racing for the same id
  // exactly one gets a slot.
  if (!s.ids.insert(id).second) return std::nullopt;
  // The mutex is still held here. The temporary slot is moved into the optional and left empty, so
  // its destructor does not try to lock the mutex again.
  return RunningTaskSlot(id);
}

// The answer is a snapshot that may be outdated on return; to take an id, use the result of
// claim_running_task_slot instead.
bool is_task_slot_claimed(std::string_view task_id) {
  auto& s = running_task_ids();
  std::lock_guard lock(s.mu);
  return s.ids.contains(core::trim(task_id));
}

// The mode is fixed to "chat" whatever the task holds. The event is "manual" for run-now and none
// for runs with retries.
chat::ChatAssistantRequest scheduled_run_request(const ScheduledTask& task, const std::optional<std::string>& event) {
  chat::ChatAssistantRequest req;
  req.content = task.prompt;
  req.mode = "chat";
  chat::ChatSourceContext src;
  src.source = "scheduler";
  src.source_label = task.title;
  src.source_platform = "local";
  src.source_chat_id = task.id;
  src.source_event_id = event;
  req.source = std::move(src);
  return req;
}

ScheduledRunResult run_scheduled_task(const ScheduledTask& task, const std::optional<std::string>& event) {
  // Taken before the turn, so last_triggered_at shows when the run began, however long the turn
  // lasts.
  const std::string started_at = task_time_now();
  const chat::ChatReply reply = run_chat_turn(scheduled_run_request(task, event));
  ScheduledRunResult r;
  if (!reply.ok) {
    r.error = reply.error ? *reply.error : std::string("定时任务执行失败（未知错误）");
    // A failed turn may still have a session; its id is kept so the stored task points to it.
    if (reply.data) r.session_id = reply.data->session_id;
  } else if (!reply.data) {
    r.error = "定时任务执行失败：模型未返回会话结果";
  } else {
    r.success = true;
    r.session_id = reply.data->session_id;
  }
  TaskRunOutcome outcome{started_at, r.error, r.session_id, r.success};
  // A failure to record, for example because the task was deleted during its turn, is only
  // reported; the result of the turn is returned unchanged.
  if (auto rec = record_task_run_result(task.id, outcome); !rec)
    report_line(fmt::format("更新定时任务执行状态失败（{}）: {}", task.id, rec.error().message), core::log::Level::Error,
                "更新定时任务执行状态失败", {{"task", task.id}, {"error", rec.error().message}});
  return r;
}

namespace {

// A background chat turn by llm::kBackgroundRetry; each retry is reported as the line
// "{what}（{who}, 第 {n} 次重试, 等待 {s}s）: {error}" and its wait told to the scheduler
// environment. The last error, none on success.
std::optional<std::string> retry_turn(const std::function<std::optional<std::string>()>& attempt,
                                      std::string_view what, std::string_view who) {
  llm::RetryHooks hooks;
  hooks.attempt = [&](std::uint32_t) { return attempt(); };
  hooks.before_wait = [what, who](std::uint32_t retry, std::chrono::milliseconds wait, const std::string& error) {
    // The cast drops fractions of a second: a wait of 1500 ms is reported as 1s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    report_line(fmt::format("{}（{}, 第 {} 次重试, 等待 {}s）: {}", what, who, retry, secs, error), core::log::Level::Warn,
                what, {{"who", std::string(who)}, {"retry", retry}, {"wait_secs", secs}, {"error", error}});
  };
  hooks.wait_started = [](std::chrono::milliseconds wait) { scheduler_env()->wait_started(WaitKind::RetryBackoff, wait); };
  const llm::RetryOutcome r = llm::retry_model_call(llm::kBackgroundRetry, hooks);
  if (r.end == llm::RetryEnd::Succeeded) return std::nullopt;
  return r.error;
}

}  // namespace

std::optional<std::string> run_turn_with_retries(const chat::ChatAssistantRequest& request, std::string_view what,
                                                 std::string_view who) {
  return retry_turn(
      [&]() -> std::optional<std::string> {
        const chat::ChatReply reply = run_chat_turn(request);
        if (reply.ok) return std::nullopt;
        // None means success to retry_turn, so a failure without a message has to become an empty
        // string.
        return reply.error.value_or("");
      },
      what, who);
}

// Taking the slot by value keeps the id claimed through the back-offs too. Each attempt's outcome
// clears running_since, so between attempts only the slot stops run-now from starting the task. If
// something throws, the slot's destructor frees it.
void run_scheduled_task_with_retries(RunningTaskSlot slot, ScheduledTask task) {
  const std::string who = "task: " + task.id;
  (void)retry_turn(
      [&]() -> std::optional<std::string> {
        const ScheduledRunResult r = run_scheduled_task(task, std::nullopt);
        if (r.success) return std::nullopt;
        return r.error.value_or("");
      },
      "定时任务可重试错误", who);
  slot.release();
}

ScheduledTask mark_task_running(ScheduledTask& task, const std::string& started_at, const std::string& updated_at) {
  task.last_triggered_at = started_at;
  task.running_since = started_at;
  task.last_run_status = "running";
  // The previous run's error and session are cleared so they are not shown as belonging to this
  // one.
  task.last_error.reset();
  task.last_session_id.reset();
  task.updated_at = updated_at;
  return task;
}

// A time that does not parse counts as stale. The limit is inclusive: at 12:00:00 a run since
// 06:00:00 is stale, one since 06:00:01 is not.
bool is_task_run_stale(std::string_view running_since, core::TimePoint now) {
  auto since = parse_task_time(running_since);
  if (!since) return true;
  return *since <= now - std::chrono::seconds(kStaleSeconds);
}

std::string stale_run_message() { return fmt::format("上次执行超过 {} 分钟未完成，已按中断处理", kStaleSeconds / 60); }

// Returns whether anything changed, and touches updated_at only then; a second call on the same
// task returns false.
bool mark_stale_task_failed(ScheduledTask& task, const std::string& now_text) {
  const std::string message = stale_run_message();
  const bool status_change = task.last_run_status != "error";
  const bool error_change = task.last_error != message;
  const bool had_running = task.running_since.has_value();
  task.running_since.reset();
  if (status_change) task.last_run_status = "error";
  if (error_change) task.last_error = message;
  if (status_change || error_change || had_running) {
    task.updated_at = now_text;
    return true;
  }
  return false;
}

bool is_run_of_gone_start(const ScheduledTask& task) {
  return task.running_since.has_value() && !is_task_slot_claimed(task.id);
}

bool mark_interrupted_task_run(ScheduledTask& task, const std::string& now_text) {
  if (!task.running_since) return false;
  task.running_since.reset();
  task.last_run_status = "error";
  task.last_error = kInterruptedRunMessage;
  task.updated_at = now_text;
  return true;
}

core::Result<RunTaskNowResult> run_scheduled_task_now_cmd(std::string_view task_id) {
  const std::string id(core::trim(task_id));
  if (id.empty()) return core::fail("任务 ID 不能为空");
  const std::string started_at = task_time_now();
  ScheduledTask copy;
  RunningTaskSlot slot;
  {
    // The guard must end with this block: record_task_run_result locks the same non-recursive
    // mutex after the turn and would otherwise deadlock.
    ZV_TRY(guard, lock_scheduled_task_store());
    ZV_TRY(store, load_scheduled_task_store());
    const core::TimePoint now = core::clock().now();
    const std::string updated_at = task_time_text(now);
    ScheduledTask* task = nullptr;
    for (auto& t : store->tasks)
      if (t.id == id) {
        task = &t;
        break;
      }
    if (!task) return core::fail(fmt::format("定时任务不存在: {}", id));
    // A run marked by a start that is gone ended with it; only a run of this process refuses.
    if (is_run_of_gone_start(*task)) {
      mark_interrupted_task_run(*task, updated_at);
    } else if (task->running_since) {
      // The slot was held a moment ago, so even a stale run is refused at the claim below unless
      // its slot has been freed since. The marks made here reach the disk only through the save.
      if (!is_task_run_stale(*task->running_since, now)) return core::fail("该定时任务正在执行中，请稍后再试");
      mark_stale_task_failed(*task, updated_at);
    }
    // The claim comes first: a task that another run holds is not marked again.
    auto claimed = claim_running_task_slot(id);
    if (!claimed) return core::fail("该定时任务正在执行中，请稍后再试");
    // Moved to the outer slot so the claim outlives the block; if the save fails, the early return
    // frees it.
    slot = std::move(*claimed);
    copy = mark_task_running(*task, started_at, updated_at);
    ZV_CHECK(save_scheduled_task_store(*store));
  }
  // A failed turn is still an ok reply with success false; only an exception turns into a command
  // error.
  try {
    const ScheduledRunResult r = run_scheduled_task(copy, std::string("manual"));
    slot.release();
    return RunTaskNowResult{copy.id, r.success, r.session_id, r.error};
  } catch (const std::exception& e) {
    slot.release();
    const std::string text = fmt::format("立即执行定时任务失败: {}", e.what());
    TaskRunOutcome outcome{started_at, text, std::nullopt, false};
    if (auto rec = record_task_run_result(copy.id, outcome); !rec)
      core::log::warn(kTarget,
                      fmt::format("run_scheduled_task_now_cmd: 标记任务 {} 执行结果失败: {}", copy.id, rec.error().message));
    return core::fail(text);
  }
}

}  // namespace scheduler
