/*
 * Loads and saves the scheduled tasks as one TOML file, with a cache keyed by path and
 * modification time. A load answers from the cache while the file's stamp is unchanged; otherwise
 * it reads, parses and normalises the tasks, writing them back if a mode changed. A save compares
 * the same stamp to decide whether the file on disk must be checked before it is replaced, then
 * refreshes the cache. Load and save do not take the store lock themselves, whereas recording a
 * run's outcome takes it and then uses both.
 */
#include "scheduler/store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"
#include "scheduler/stderr_lines.hpp"

namespace fs = std::filesystem;

namespace scheduler {

namespace {
}  // namespace

// The quoted names are the keys in the file, so renaming one changes the stored format.
ZV_RECORD(ScheduledTask,
          req("id", &Self::id),
          req("title", &Self::title),
          req("cron", &Self::cron),
          req("prompt", &Self::prompt),
          req("mode", &Self::mode),
          req("enabled", &Self::enabled),
          req("created_at", &Self::created_at),
          req("updated_at", &Self::updated_at),
          opt("last_triggered_at", &Self::last_triggered_at),
          opt("last_run_status", &Self::last_run_status),
          opt("last_error", &Self::last_error),
          opt("last_session_id", &Self::last_session_id),
          opt("running_since", &Self::running_since))

ZV_RECORD(ScheduledTaskStore, opt("tasks", &Self::tasks))

namespace {

using Stamp = std::pair<long long, long long>;  // modification time: seconds, nanoseconds

struct Cache {
  std::mutex mu;
  // Tells "nothing loaded yet" from "the file is known to be absent"; the stamp is none in both
  // cases.
  bool filled = false;
  fs::path path;               // a cache of another file (another data folder) is no cache
  std::optional<Stamp> stamp;  // none: the file did not exist
  std::vector<ScheduledTask> tasks;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Locks the cache mutex itself, so callers must have left their own locked block first; the mutex
// is not recursive.
void update_task_store_cache(const fs::path& path, std::optional<Stamp> stamp, const std::vector<ScheduledTask>& tasks) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.filled = true;
  c.path = path;
  c.stamp = stamp;
  c.tasks = tasks;
}

core::Result<std::optional<Stamp>> file_stamp(const fs::path& p, const char* what) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // A missing file is a normal state, given as none; other stat failures are errors.
    if (errno == ENOENT) return std::optional<Stamp>();
    return core::fail(fmt::format("{} {}: {}", what, core::path_display_string(p), core::errno_text(errno)));
  }
  return std::optional<Stamp>(Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
}

core::Result<ScheduledTaskStore> parse_store(std::string_view text, const fs::path& path) {
  const std::string shown = core::path_display_string(path);
  if (!core::is_valid_utf8(text))
    return core::fail(fmt::format("解析定时任务存储失败 {}: stream did not contain valid UTF-8", shown));
  ZV_TRY(doc, core::with_context(core::parse_toml(text), "解析定时任务存储失败 {}: {}", shown));
  return core::with_context(core::from_json<ScheduledTaskStore>(*doc), "解析定时任务存储失败 {}: {}", shown);
}

}  // namespace

std::string task_time_text(core::TimePoint t) { return core::rfc3339_utc_exact(t); }

std::string task_time_now() { return task_time_text(core::clock().now()); }

std::optional<core::TimePoint> parse_task_time(std::string_view text) { return core::parse_rfc3339(text); }

fs::path scheduled_tasks_path() { return core::settings_dir() / "scheduled_tasks.toml"; }

// Blocks until the lock is free. The mutex is not recursive, so a thread that holds the guard must
// not call this again, nor record_task_run_result.
core::Result<StoreGuard> lock_scheduled_task_store() {
  static std::mutex m;
  return StoreGuard(m);
}

core::Result<std::string> normalize_task_mode(std::string_view mode) {
  const std::string m = core::ascii_lower(core::trim(mode));
  if (m.empty() || m == "chat" || m == "agent") return std::string("chat");
  return core::fail("mode 仅支持 chat");
}

core::Result<ScheduledTaskStore> load_scheduled_task_store() {
  const fs::path path = scheduled_tasks_path();
  ZV_TRY(stamp, file_stamp(path, "读取定时任务存储元数据失败"));
  {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    // None equals none, so a file that is still absent is also answered from here, with an empty
    // list.
    if (c.filled && c.path == path && c.stamp == *stamp) return ScheduledTaskStore{c.tasks};
  }
  if (!*stamp) {
    update_task_store_cache(path, std::nullopt, {});
    return ScheduledTaskStore{};
  }
  auto bytes = core::read_store_file(path);
  if (!bytes) {
    return core::with_context(core::underlying(bytes.error()), "读取定时任务存储失败 {}: {}", core::path_display_string(path));
  }
  if (!*bytes) {  // removed between the two looks
    update_task_store_cache(path, std::nullopt, {});
    return ScheduledTaskStore{};
  }
  // A file that does not parse is logged and fails the load; nothing is cached, so the next load
  // reads it again.
  ZV_TRY(store, core::on_failure(parse_store(**bytes, path), [&](const core::Error& e) {
    core::log::broken_store(kTarget, "解析定时任务存储失败", core::path_display_string(path), e.message);
  }));
  bool changed = false;
  for (auto& t : store->tasks) {
    auto m = normalize_task_mode(t.mode);
    // An unsupported mode becomes "chat" instead of failing the load. The comparison is with the
    // raw text, so " Chat" or "agent" is rewritten as well.
    const std::string word = m ? *m : std::string("chat");
    if (word != t.mode) {
      t.mode = word;
      changed = true;
    }
  }
  if (changed) {
    // The save refreshes the cache itself, hence the early return. If it fails, the load still
    // succeeds with the normalised tasks.
    if (auto saved = save_scheduled_task_store(*store); saved) return store;
    else
      report_line(fmt::format("归一化定时任务模式后写回存储失败（{}）: {}", core::path_display_string(path), saved.error().message),
                  core::log::Level::Error, "归一化定时任务模式后写回存储失败",
                  {{"path", core::path_display_string(path)}, {"error", saved.error().message}});
  }
  // Uses the stamp taken before the read: if the file was modified in between, its newer stamp
  // will not match and the next load reads it again.
  update_task_store_cache(path, *stamp, store->tasks);
  return store;
}

core::Status save_scheduled_task_store(const ScheduledTaskStore& store) {
  // Serialised before the disk is touched, so a failure here leaves the file as it was.
  auto text = core::write_toml(core::to_json(store));
  if (!text) return core::with_context(text.error(), "序列化定时任务存储失败: {}");
  const fs::path path = scheduled_tasks_path();
  // What we last read or wrote is known to be a store; anything else on disk is checked, and a
  // file edited into something unreadable is kept aside instead of being overwritten.
  ZV_TRY(stamp, file_stamp(path, "读取定时任务存储元数据失败"));
  // With no file there is nothing to lose, so the check is skipped.
  bool known_good = !*stamp;
  {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    if (c.filled && c.path == path && c.stamp == *stamp) known_good = true;
  }
  if (!known_good) {
    auto current = core::read_store_file(path);
    // Only a file that can be read but does not parse is moved aside; if the move fails, the save
    // stops before overwriting it.
    if (current && *current && !parse_store(**current, path)) {
      ZV_CHECK(core::move_aside_broken(path));
    }
  }
  if (auto r = core::write_file_atomically(path, *text); !r) {
    return core::with_context(r.error(), "写入定时任务存储失败 {}: {}", core::path_display_string(path));
  }
  // The write changed the modification time, so the stamp is taken again; with the old one the
  // next load would miss the cache.
  ZV_TRY(after, file_stamp(path, "保存后读取定时任务存储元数据失败"));
  update_task_store_cache(path, *after, store.tasks);
  return {};
}

core::Status record_task_run_result(std::string_view task_id, const TaskRunOutcome& outcome) {
  const std::string id(core::trim(task_id));
  if (id.empty()) return core::fail("任务 ID 不能为空");
  ZV_TRY(guard, lock_scheduled_task_store());
  ZV_TRY(store, load_scheduled_task_store());
  for (auto& t : store->tasks) {
    if (t.id != id) continue;
    // The run fields are replaced as a set, so a success, whose outcome has no error, also clears
    // the error of an earlier run.
    t.last_triggered_at = outcome.started_at;
    t.last_run_status = outcome.success ? "success" : "error";
    t.last_error = outcome.error;
    t.last_session_id = outcome.session_id;
    t.running_since.reset();
    t.updated_at = task_time_now();
    return save_scheduled_task_store(*store);
  }
  // Reached when the task was deleted while it ran; nothing is saved, so the task is not brought
  // back.
  return core::fail(fmt::format("定时任务不存在: {}", id));
}

}  // namespace scheduler
