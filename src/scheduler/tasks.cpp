/*
 * Runs the commands on scheduled tasks against the stored task list. Each one takes the store
 * lock, loads the whole store and works on it in memory; create, update and delete then save it,
 * while the listing only sorts and returns it. The two other ways to create a task both end in
 * create_scheduled_task, which takes the lock itself, so neither holds it when calling. A failed
 * check returns before the save, so a refused request leaves no half-made change on file.
 */
#include "scheduler/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/strings.hpp"
#include "scheduler/validate.hpp"

namespace scheduler {

// A request without cron or prompt is refused while its arguments are read, before
// create_scheduled_task runs.
ZV_RECORD(CreateScheduledTaskRequest,
          opt("title", &Self::title),
          req("cron", &Self::cron),
          req("prompt", &Self::prompt),
          opt("mode", &Self::mode),
          opt("enabled", &Self::enabled))

ZV_RECORD(UpdateScheduledTaskRequest,
          req("id", &Self::id),
          fields_of(&Self::changes, {"created_at", "updated_at", "last_triggered_at", "last_run_status", "last_error",
                                     "last_session_id", "running_since"}))

namespace {

// floor rounds toward the past on both sides of 1970, so half a second before the epoch gives -1
// and not 0.
long long epoch_seconds(const std::string& text) {
  auto t = parse_task_time(text);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

}  // namespace

// Sorts pairs of time and index first, so that each updated_at is parsed once and not again in
// every comparison.
void sort_task_list(std::vector<ScheduledTask>& tasks) {
  std::vector<std::pair<long long, std::size_t>> keys;
  keys.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) keys.emplace_back(epoch_seconds(tasks[i].updated_at), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return tasks[a.second].id > tasks[b.second].id;
  });
  std::vector<ScheduledTask> out;
  out.reserve(tasks.size());
  // The tasks are moved only after the sort, because the comparison still reads their ids in
  // place.
  for (const auto& k : keys) out.push_back(std::move(tasks[k.second]));
  tasks = std::move(out);
}

core::Result<std::vector<ScheduledTask>> list_scheduled_tasks_cmd() {
  ZV_TRY(guard, lock_scheduled_task_store());
  ZV_TRY(store, load_scheduled_task_store());
  sort_task_list(store->tasks);
  return std::move(store->tasks);
}

// The order of the checks decides which error a request with several mistakes gets: prompt, title,
// cron, then mode. The title comes after the prompt because a missing or blank title is made from
// the checked prompt.
core::Result<ScheduledTask> create_scheduled_task(const CreateScheduledTaskRequest& req) {
  ZV_TRY(guard, lock_scheduled_task_store());
  ZV_TRY(store, load_scheduled_task_store());
  ZV_TRY(prompt, validate_task_prompt(req.prompt));
  ZV_TRY(title, validate_task_title(req.title, *prompt));
  ZV_TRY(cron, validate_cron_expression(req.cron));
  ZV_TRY(mode, normalize_task_mode(req.mode.value_or("chat")));
  ScheduledTask t;
  t.id = core::uuid_v4();
  t.title = std::move(*title);
  t.cron = std::move(*cron);
  t.prompt = std::move(*prompt);
  t.mode = std::move(*mode);
  t.enabled = req.enabled.value_or(true);
  t.created_at = task_time_now();
  // Copied rather than read from the clock again, so a new task has two equal times.
  t.updated_at = t.created_at;
  store->tasks.push_back(t);
  ZV_CHECK(save_scheduled_task_store(*store));
  return t;
}

core::Result<ScheduledTask> create_scheduled_task_cmd(const CreateScheduledTaskRequest& req) {
  CreateScheduledTaskRequest filled = req;
  if (!filled.mode) filled.mode = "chat";
  if (!filled.enabled) filled.enabled = true;
  return create_scheduled_task(filled);
}

// Prompt, cron and mode are taken out of the changes and checked before apply_to writes the rest.
// A later check may fail with t already partly changed, but t belongs to the loaded store, which
// is then dropped unsaved.
core::Result<ScheduledTask> update_scheduled_task_cmd(UpdateScheduledTaskRequest req) {
  const std::string id(core::trim(req.id));
  if (id.empty()) return core::fail("任务 ID 不能为空");
  ZV_TRY(guard, lock_scheduled_task_store());
  ZV_TRY(store, load_scheduled_task_store());
  auto it = std::find_if(store->tasks.begin(), store->tasks.end(), [&](const ScheduledTask& t) { return t.id == id; });
  if (it == store->tasks.end()) return core::fail(fmt::format("定时任务不存在: {}", id));
  ScheduledTask& t = *it;
  auto& changes = req.changes;
  if (auto prompt = changes.take(&ScheduledTask::prompt)) {
    ZV_TRY(checked, validate_task_prompt(*prompt));
    t.prompt = std::move(*checked);
  }
  if (auto cron = changes.take(&ScheduledTask::cron)) {
    ZV_TRY(checked, validate_cron_expression(*cron));
    t.cron = std::move(*checked);
  }
  if (auto mode = changes.take(&ScheduledTask::mode)) {
    ZV_TRY(checked, normalize_task_mode(*mode));
    t.mode = std::move(*checked);
  }
  // The title is checked against the prompt as updated.
  const auto title = changes.take(&ScheduledTask::title);
  changes.apply_to(t);
  // A title that was sent but is blank is replaced by one made from the prompt; when none was
  // sent, only a blank stored title is replaced.
  if (title) {
    ZV_TRY(checked, validate_task_title(title, t.prompt));
    t.title = std::move(*checked);
  } else if (core::is_blank(t.title)) {
    t.title = default_task_title(t.prompt);
  }
  // Stamped even when the request changes no field, so the task still moves up in the list.
  t.updated_at = task_time_now();
  ScheduledTask out = t;
  ZV_CHECK(save_scheduled_task_store(*store));
  return out;
}

core::Status delete_scheduled_task_cmd(std::string_view task_id) {
  const std::string id(core::trim(task_id));
  if (id.empty()) return core::fail("任务 ID 不能为空");
  ZV_TRY(guard, lock_scheduled_task_store());
  ZV_TRY(store, load_scheduled_task_store());
  // A count of zero erased tasks means an unknown id, and returns before anything is saved.
  if (std::erase_if(store->tasks, [&](const ScheduledTask& t) { return t.id == id; }) == 0)
    return core::fail(fmt::format("定时任务不存在: {}", id));
  return save_scheduled_task_store(*store);
}

// The text is parsed before the lock is taken. No title is set, so the new task gets one from its
// message.
core::Result<ScheduledTask> create_scheduled_task_from_text_cmd(std::string_view text) {
  ZV_TRY(parsed, parse_schedule_command_text(text));
  CreateScheduledTaskRequest req;
  req.cron = std::move(parsed->first);
  req.prompt = std::move(parsed->second);
  req.mode = "chat";
  req.enabled = true;
  return create_scheduled_task(req);
}

}  // namespace scheduler
