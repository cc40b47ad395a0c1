#include "scheduler/cron_thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/log.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/run.hpp"
#include "scheduler/stderr_lines.hpp"
#include "scheduler/store.hpp"
#include "scheduler/threads.hpp"
#include "scheduler/validate.hpp"
#include "scheduler/waits.hpp"

namespace scheduler {

namespace {
}  // namespace

namespace {

using Parsed = std::variant<std::shared_ptr<const CronSchedule>, std::string>;

struct ParseCache {
  std::mutex mu;
  std::unordered_map<std::string, Parsed> entries;
};
ParseCache& parse_cache() {
  static ParseCache c;
  return c;
}

// The schedule of a stored expression, or the text that says why it has none.
Parsed task_schedule(const std::string& cron) {
  auto six = normalize_cron_fields(cron);
  if (!six) return six.error().message;
  auto& c = parse_cache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(*six); it != c.entries.end()) return it->second;
  }
  Parsed p;
  if (auto s = parse_cron_schedule(*six)) p = std::make_shared<const CronSchedule>(std::move(*s));
  else p = fmt::format("Cron 表达式无效: {}", s.error().message);
  std::lock_guard lock(c.mu);
  if (auto it = c.entries.find(*six); it != c.entries.end()) {
    it->second = p;
  } else {
    if (c.entries.size() >= kCronParseCacheLimit) c.entries.clear();
    c.entries.emplace(*six, p);
  }
  return p;
}

struct DueRun {
  RunningTaskSlot slot;
  ScheduledTask task;
};

void start_run(DueRun run) {
  const std::string id = run.task.id;
  try {
    auto shared = std::make_shared<DueRun>(std::move(run));
    scheduler_run_pool().post(
        [shared] { run_scheduled_task_with_retries(std::move(shared->slot), std::move(shared->task)); });
  } catch (const std::exception& e) {
    // The run's slot went with the dropped job; the next pass tries again.
    core::log::error(kTarget, "拉取定时任务失败: 无法启动任务线程", {{"task", id}, {"error", std::string(e.what())}});
  }
}

}  // namespace

std::size_t cron_parse_cache_size() {
  auto& c = parse_cache();
  std::lock_guard lock(c.mu);
  return c.entries.size();
}

core::Result<std::size_t> run_cron_pass() {
  const core::TimePoint now = core::clock().now();
  const std::string now_text = task_time_text(now);
  refresh_local_zone();
  std::vector<DueRun> due;
  {
    ZV_TRY(guard, lock_scheduled_task_store());
    ZV_TRY(store, load_scheduled_task_store());
    bool changed = false;
    for (auto& task : store->tasks) {
      // A run left marked by a start that is gone (killed, crashed) ended with it: at the first
      // pass of a start, every run still marked. The task is then due as any other.
      if (is_run_of_gone_start(task)) {
        if (mark_interrupted_task_run(task, now_text)) changed = true;
      } else if (task.running_since) {
        if (!is_task_run_stale(*task.running_since, now)) continue;
        if (mark_stale_task_failed(task, now_text)) changed = true;
      }
      if (!task.enabled) continue;
      // A schedule error is written on the task once, not again at every pass.
      auto record_schedule_error = [&](const std::string& e) {
        const std::string text = fmt::format("调度检查失败: {}", e);
        if (task.last_run_status != "error" || task.last_error != text) {
          task.last_run_status = "error";
          task.last_error = text;
          task.updated_at = task_time_now();
          changed = true;
        }
      };
      Parsed schedule = task_schedule(task.cron);
      if (auto* e = std::get_if<std::string>(&schedule)) {
        record_schedule_error(*e);
        continue;
      }
      std::optional<core::TimePoint> reference;
      if (task.last_triggered_at) reference = parse_task_time(*task.last_triggered_at);
      if (!reference) reference = parse_task_time(task.created_at);
      if (!reference) reference = now - std::chrono::seconds(60);
      const auto next = next_occurrence(*std::get<std::shared_ptr<const CronSchedule>>(schedule), *reference);
      if (!next) {
        record_schedule_error(kNoNextRunText);
        continue;
      }
      if (*next > now) continue;
      // Claimed before it is marked: a task whose earlier run still holds its slot stays as it is.
      auto slot = claim_running_task_slot(task.id);
      if (!slot) continue;
      due.push_back(DueRun{std::move(*slot), mark_task_running(task, now_text, now_text)});
      changed = true;
    }
    // A failed save drops the due runs (and their slots): their marks were never written.
    if (changed) ZV_CHECK(save_scheduled_task_store(*store));
  }
  std::stable_sort(due.begin(), due.end(), [](const DueRun& a, const DueRun& b) { return a.task.id < b.task.id; });
  const std::size_t started = due.size();
  for (auto& run : due) start_run(std::move(run));
  return started;
}

void cron_scheduler_loop(std::stop_token stop) {
  for (;;) {
    if (auto r = run_cron_pass(); !r)
      report_line(fmt::format("拉取定时任务失败: {}", r.error().message), core::log::Level::Warn, "拉取定时任务失败",
                  {{"error", r.error().message}});
    if (!wait_on_clock(WaitKind::CronPass, std::chrono::seconds(15), stop)) return;
  }
}

}  // namespace scheduler
