// The data folder: its catalogue, application information, log files and the clearing commands'
// bodies.

#include "session/data.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <ctime>

#include <system_error>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/executor.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/wait.hpp"
#include "logging/logging.hpp"
#include "session/db_internal.hpp"
#include "session/hooks_internal.hpp"
#include "session/session.hpp"
#include "usage_db/usage_db.hpp"

namespace session {

namespace fs = std::filesystem;

namespace {

// Reported by get_zelvik_info as retention_days. Nothing in this file removes logs by age, so
// changing the number here changes only the figure that is shown.
constexpr int kRetentionDays = 14;

std::string display(const fs::path& p) { return core::path_display_string(p); }

// A folder that is already gone counts as success, so a clearing command can be run again after a
// partial failure. Any other error is both logged and returned. The removal is not atomic: when it
// fails, part of the contents may already be deleted.
core::Status remove_dir_logged(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // a link in place of the folder is removed as a link
  if (ec && ec != std::errc::no_such_file_or_directory) {
    core::log::warn(kTarget, "删除目录失败", {{"path", display(p)}, {"error", ec.message()}});
    return core::fail(fmt::format("删除目录失败 {}: {}", display(p), ec.message()));
  }
  return {};
}

// Follows the same rule as remove_dir_logged: a missing file is success, other errors are logged
// and returned. A symbolic link is removed itself, not the file it points to.
core::Status remove_file_logged(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    core::log::warn(kTarget, "删除文件失败", {{"path", display(p)}, {"error", ec.message()}});
    return core::fail(fmt::format("删除文件失败 {}: {}", display(p), ec.message()));
  }
  return {};
}

// The path is not checked against the disk, so an entry is listed even when its file or folder has
// not been made yet.
core::Json directory_item(std::string_view label, const fs::path& path, std::string_view description) {
  return core::Json::object({{"label", label}, {"path", display(path)}, {"description", description}});
}

// Local time as RFC 3339 with its offset, the fraction only when non-zero (3, 6 or 9 digits).
std::string local_rfc3339(const struct timespec& ts) {
  std::tm tm{};
  // localtime_r is not required to read the time zone settings itself, so without this call a
  // changed zone could be missed.
  tzset();
  localtime_r(&ts.tv_sec, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string frac;
  // The shortest form that loses nothing is chosen: 120000000 ns gives .120, 120500000 ns gives
  // .120500 and 1 ns gives .000000001.
  if (ts.tv_nsec != 0) {
    if (ts.tv_nsec % 1'000'000 == 0) frac = fmt::format(".{:03}", ts.tv_nsec / 1'000'000);
    else if (ts.tv_nsec % 1'000 == 0) frac = fmt::format(".{:06}", ts.tv_nsec / 1'000);
    else frac = fmt::format(".{:09}", ts.tv_nsec);
  }
  // tm_gmtoff is in seconds east of UTC. The sign is taken off first so that the division and
  // remainder work on a positive number: -12600 becomes -03:30 and 28800 becomes +08:00.
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{}{:02}:{:02}", base, frac, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

core::Status clear_history() {
  // What still runs for the sessions (their lines' sandboxes) ends before they go.
  notify_session_ending(std::nullopt);
  if (auto r = remove_dir_logged(sessions_dir()); !r) return r;
  // Reached only once the folder is gone. Dropping the caches earlier would let them be filled
  // again from files about to be deleted.
  drop_all_session_caches();
  return {};
}

core::Status clear_model_configs() {
  // Stops at the first file that can't be removed: if active.toml fails, providers.toml is already
  // gone and the two speech files remain. Since missing files count as success, a second run
  // carries on with the rest.
  for (const char* name : {"providers.toml", "active.toml", "tts_providers.toml", "asr_providers.toml"})
    if (auto r = remove_file_logged(core::settings_dir() / name); !r) return r;
  return {};
}

}  // namespace

core::Json get_local_paths_cmd() {
  const fs::path work = core::work_root_dir();
  const fs::path settings = core::settings_dir();
  core::JsonArray items{
      directory_item("数据根目录", work, "存放会话、记忆、工作区等运行时数据"),
      directory_item("配置目录", settings, "存放 providers.toml、active.toml、TTS/ASR 配置等"),
      directory_item("全局配置文件", core::config_toml_path(), "通用策略、网络代理、记忆策略等 config.toml"),
      directory_item("聊天对象目录", core::characters_dir(), "各角色的灵魂、记忆、扩展数据"),
      directory_item("会话数据目录", work / "sessions", "历史对话会话文件"),
      directory_item("记忆数据目录", work / "memory", "全局记忆与文件记忆"),
      directory_item("工作区目录", work / "workspace", "Agent 工作空间、文件管理器根目录"),
      directory_item("统计数据库目录", work / "stat", "SQLite 数据库（收藏、token 统计、远程日志等）"),
      directory_item("插件目录", work / "plugins", "自建与导入的插件 Skill 文件"),
      directory_item("调试追踪目录", work / "traces", "请求级 debug trace 文件"),
      directory_item("远程接入配置", settings / "remote_chat.toml", "飞书/钉钉/微信远程接入凭据"),
      directory_item("图片缓存目录", work / "img", "粘贴图片与 OCR 截图缓存"),
  };
  return core::Json::object({{"items", core::Json(std::move(items))}});
}

// Gathers what it can and does not fail as a whole: the file checks take an error_code instead of
// throwing, and the database figures fall back to an empty object or zero.
core::Json get_zelvik_info() {
  const fs::path work = core::work_root_dir();
  std::error_code ec;
  const bool exists = fs::exists(fs::status(work, ec));
  const bool settings = fs::exists(fs::status(core::settings_dir(), ec));
  std::uint64_t sessions = 0;
  // Counts the direct entries of the folder without looking at their kind. A missing folder gives
  // 0, and an error part way keeps the count reached so far.
  for (fs::directory_iterator it(work / "sessions", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++sessions;
  core::Json logging_info = core::Json::object({
      {"instance_id", logging::run_stamp()},
      {"log_dir", display(logging::logs_dir())},
      {"error_log_dir", display(logging::error_logs_dir())},
      {"current_log_file", display(logging::current_log_file_path())},
      {"current_error_log_file", display(logging::current_error_log_file_path())},
      {"retention_days", kRetentionDays},
  });
  core::Json db = detail::database_stats_or_empty();
  std::int64_t memory_count = 0;
  // Reuses the count already in the database figures and runs a separate query only when they are
  // missing, as when collecting them failed. It must be read before db is moved into the result
  // below.
  if (const core::Json* m = db.find("memory_entries"); m && m->is_integer() && m->as_int() >= 0) memory_count = m->as_int();
  else memory_count = detail::count_all_memory_entries();
  return core::Json::object({
      {"zelvik_dir", display(work)},
      {"exists", exists},
      {"settings_configured", settings},
      {"sessions_count", static_cast<unsigned long long>(sessions)},
      {"memory_count", static_cast<long long>(memory_count)},
      {"logging", std::move(logging_info)},
      {"database", std::move(db)},
  });
}

core::Json list_log_files_cmd() {
  struct Item {
    std::string modified;  // empty when unknown
    core::Json json;
  };
  std::vector<Item> items;
  // The kind tells the caller which folder a file came from, since both folders end up in one
  // list.
  for (const auto& [dir, kind] : {std::pair{logging::logs_dir(), "all"}, std::pair{logging::error_logs_dir(), "error"}}) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2)) continue;
      const std::string name = it->path().filename().string();
      // The name goes into JSON as text, so one that isn't valid UTF-8 is left out. The suffix
      // test is case-sensitive.
      if (!core::is_valid_utf8(name) || !name.ends_with(".log")) continue;
      struct stat st{};
      // The file may vanish between the listing and this call. It is then still listed, with size
      // 0 and a null modified_at.
      const bool have = ::stat(it->path().c_str(), &st) == 0;
      const std::string modified = have ? local_rfc3339(st.st_mtim) : std::string();
      items.push_back({modified, core::Json::object({
                                     {"name", name},
                                     {"kind", kind},
                                     {"path", display(it->path())},
                                     {"size_bytes", have ? static_cast<unsigned long long>(st.st_size) : 0ull},
                                     {"modified_at", have ? core::Json(modified) : core::Json()},
                                 })});
    }
  }
  // Files with an unknown time go last. The others compare as text, which also works within one
  // second: '+' and '-' sort before '.', so 10:00:00+08:00 counts as older than
  // 10:00:00.500+08:00. Equal times keep their order, the "all" folder before the "error" one.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.modified.empty() != b.modified.empty()) return b.modified.empty();
    return a.modified > b.modified;
  });
  core::JsonArray out;
  for (auto& i : items) out.push_back(std::move(i.json));
  return core::Json(std::move(out));
}

namespace {
std::mutex& relay_hook_mutex() {
  static std::mutex m;
  return m;
}
// Callers must hold relay_hook_mutex while they use the reference.
std::function<void()>& relay_hook() {
  static std::function<void()> h;
  return h;
}
// Returns a copy, so the hook runs after the lock is released and may itself call
// set_relay_stop_hook without a deadlock.
std::function<void()> relay_stop_hook() {
  std::lock_guard lock(relay_hook_mutex());
  return relay_hook();
}
}  // namespace

// Replaces the hook set before. An empty function removes it, as the reset tests the hook before
// calling it.
void set_relay_stop_hook(std::function<void()> hook) {
  std::lock_guard lock(relay_hook_mutex());
  relay_hook() = std::move(hook);
}

// Everything the program keeps, back to a first start: the stores are deleted, the initial
// files made again, and the program restarts so every cache and connection starts empty.
core::Status reset_all_config_cmd(const std::shared_ptr<core::AppHandle>& app) {
  if (auto stop = relay_stop_hook()) stop();
  notify_session_ending(std::nullopt);
  // A copy of the statistics log back into its file that is on its way ends first (run here when
  // no worker began it): the files it copies are removed below.
  usage_db::await_log_copy();
  {
    // The next user of the statistics database opens it anew.
    auto& slot = usage_db::usage_db_connection();
    std::lock_guard lock(slot.mutex);
    // On POSIX a deleted file lives on while it is open, so a connection kept here would go on
    // working with the removed database.
    slot.db.reset();
  }
  // Comes before the deletes, so that no writer puts a log file back into a folder that is being
  // removed.
  logging::stop_file_writers();

  // A failure here or in the next two steps ends the reset without rebuilding or restarting, and
  // what was deleted stays deleted. Missing items count as removed, so the command can be
  // repeated.
  for (const fs::path& dir : {core::work_root_dir(), core::settings_dir()})
    if (auto r = remove_dir_logged(dir); !r) return core::with_context(r.error(), "重置失败: {}");
  if (auto r = remove_file_logged(core::config_toml_path()); !r)
    return core::with_context(r.error(), "重置失败: {}");
  if (auto r = remove_dir_logged(core::characters_dir()); !r)
    return core::with_context(r.error(), "重置失败: {}");
  // Done after the deletes, so anything cached from the old files in the meantime goes too, and
  // before the rebuild below.
  drop_all_session_caches();
  notify_memory_data_cleared();

  if (auto rebuild = detail::persona_rebuilder()) {
    if (auto r = rebuild(); !r) return core::with_context(r.error(), "重建初始化文件失败: {}");
  }

  // The reply goes out first; the restart follows a moment later, on a pool the process owns.
  if (app) {
    // The task holds its own shared_ptr, which keeps the handle alive after this function has
    // returned. Without a handle the reset still succeeds, but nothing restarts.
    core::task_pool().post([app] {
      core::wait_on_clock(std::chrono::milliseconds(250));
      // The caller already has its answer by now, so a failed restart can only be logged.
      if (auto r = app->restart(); !r) core::log::error(kTarget, "重启失败", {{"error", r.error().message}});
    });
  }
  return {};
}

core::Status clear_history_sessions_cmd() {
  if (auto r = clear_history(); !r) return core::with_context(r.error(), "清空历史会话失败: {}");
  return {};
}

core::Status clear_model_configs_cmd() {
  if (auto r = clear_model_configs(); !r) return core::with_context(r.error(), "清空模型/语音配置失败: {}");
  return {};
}

}  // namespace session
