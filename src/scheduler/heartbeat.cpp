/*
 * Decides which roles are due for a heartbeat and runs each as a chat turn on the scheduler's run
 * pool. The loop thread only checks and posts; a posted task takes the default session, runs the
 * turn with retries, then either stores a new timestamp or records a failure in memory. Both
 * results feed back into heartbeat_due, which measures the interval from the later one. A
 * mutex-guarded set of role ids keeps successive checks from starting a role whose scheduled
 * heartbeat is still running.
 */
#include "scheduler/heartbeat.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "scheduler/run.hpp"
#include "scheduler/stderr_lines.hpp"
#include "scheduler/store.hpp"
#include "scheduler/threads.hpp"
#include "scheduler/waits.hpp"
#include "session/session.hpp"

namespace scheduler {

namespace {

// One mutex guards everything here. Failure times live only in memory, so a restart forgets them.
struct InFlight {
  std::mutex mu;
  std::set<std::string, std::less<>> roles;
  // When the last heartbeat of a role ended in failure: it waits a whole interval from then,
  // instead of trying again at every check. The ids are those of the role store at `store`.
  std::map<std::string, core::TimePoint, std::less<>> failed_at;
  std::filesystem::path store;

  // The failures, with the lock held: none when the role store is another one than theirs (the
  // data folder moved), whose roles are others under the same ids.
  std::map<std::string, core::TimePoint, std::less<>>& failures() {
    if (auto now = character::characters_toml_path(); now != store) {
      failed_at.clear();
      store = std::move(now);
    }
    return failed_at;
  }
};
InFlight& in_flight() {
  static InFlight s;
  return s;
}

void note_failure(const std::string& role_id) {
  auto& s = in_flight();
  std::lock_guard lock(s.mu);
  s.failures()[role_id] = core::clock().now();
}

void clear_failure(const std::string& role_id) {
  auto& s = in_flight();
  std::lock_guard lock(s.mu);
  s.failures().erase(role_id);
}

// Returns a copy, since the map entry may be erased by another thread once the lock is released.
std::optional<core::TimePoint> failed_at(const std::string& role_id) {
  auto& s = in_flight();
  std::lock_guard lock(s.mu);
  const auto& failures = s.failures();
  auto it = failures.find(role_id);
  if (it == failures.end()) return std::nullopt;
  return it->second;
}

// Loads the store afresh under the write lock and changes one field, so edits made to the role
// while its turn ran survive. A role deleted meanwhile gives an error instead of being written
// back.
core::Status write_heartbeat_time(const std::string& role_id, const std::string& at) {
  std::lock_guard lock(character::character_store_write_lock());
  ZV_TRY(list, character::load_character_store());
  for (auto& r : *list) {
    if (r.id != role_id) continue;
    r.last_heartbeat_at = at;
    return character::save_character_store(*list);
  }
  return core::fail(fmt::format("聊天对象未找到: {}", role_id));
}

// Turns a throwing post into false, so that callers can undo their bookkeeping or report it.
bool post_heartbeat_run(std::function<void()> body) {
  try {
    scheduler_run_pool().post(std::move(body));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// A prompt of nothing but whitespace counts as unset.
std::string heartbeat_prompt(const character::CharacterConfig& role) {
  const std::string_view p = core::trim(role.heartbeat_prompt);
  return p.empty() ? std::string(kDefaultHeartbeatPrompt) : std::string(p);
}

chat::ChatAssistantRequest heartbeat_request(const character::CharacterConfig& role, const std::string& session_id) {
  chat::ChatAssistantRequest req;
  req.content = heartbeat_prompt(role);
  req.mode = "chat";
  req.session_id = session_id;
  req.character_id = role.id;
  chat::ChatSourceContext src;
  src.source = "heartbeat";
  src.source_label = fmt::format("{} heartbeat", role.name);
  src.source_platform = "local";
  src.source_chat_id = role.id;
  req.source = std::move(src);
  return req;
}

bool heartbeat_due(const character::CharacterConfig& role, core::TimePoint now) {
  if (!role.enabled || !role.heartbeat_enabled) return false;
  // Widened before multiplying, as a large hour count times 3600 would overflow 32 bits; 0 hours
  // counts as 1.
  const long long interval = static_cast<long long>(std::max<std::uint32_t>(role.heartbeat_interval_hours, 1)) * 3600;
  std::optional<core::TimePoint> last;
  if (role.last_heartbeat_at) {
    last = parse_task_time(*role.last_heartbeat_at);
    // An unreadable timestamp is treated as just expired: for 1 hour, last becomes now - 3601 s,
    // which passes the 3600 s test unless a later failure replaces it.
    if (!last) last = now - std::chrono::seconds(interval + 1);
  }
  if (auto failed = failed_at(role.id); failed && (!last || *failed > *last)) last = failed;
  if (!last) return true;
  // Whole seconds: from 11:00:01 to 12:00:00 is 3599, not yet due for 1 hour. A timestamp in the
  // future gives a negative value and so isn't due either.
  const long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
  return elapsed >= interval;
}

void run_heartbeat(const character::CharacterConfig& role) {
  auto no_session = [&](const std::string& error) {
    report_line(fmt::format("heartbeat: 获取默认会话失败 ({}): {}", role.id, error), core::log::Level::Warn,
                "heartbeat: 获取默认会话失败", {{"role", role.id}, {"error", error}});
  };
  // Rejects an id such as "../x" before it is used to get a session.
  if (!core::is_plain_component(role.id)) return no_session("角色 ID 无效");
  auto session = session::ensure_default_session(role.id);
  if (!session) return no_session(session.error().message);
  const chat::ChatAssistantRequest request = heartbeat_request(role, session->id);
  const auto error = run_turn_with_retries(request, "heartbeat: 可重试错误", role.id);
  if (!error) {
    clear_failure(role.id);
    if (auto w = write_heartbeat_time(role.id, task_time_now()); !w)
      report_line(fmt::format("heartbeat: 更新时间戳失败 ({}): {}", role.id, w.error().message), core::log::Level::Warn,
                  "heartbeat: 更新时间戳失败", {{"role", role.id}, {"error", w.error().message}});
    return;
  }
  report_line(fmt::format("heartbeat: 调用失败 ({}): {}", role.id, *error), core::log::Level::Warn, "heartbeat: 调用失败",
              {{"role", role.id}, {"error", *error}});
  // Noted after the retries, so the interval counts from their end: a failure ending at 12:05 with
  // a 1 hour interval is due again at 13:05.
  note_failure(role.id);
}

std::size_t run_heartbeat_check() {
  auto roles = character::load_active_characters();
  if (!roles) {
    report_line(fmt::format("heartbeat: 加载角色列表失败: {}", roles.error().message), core::log::Level::Warn,
                "heartbeat: 加载角色列表失败", {{"error", roles.error().message}});
    return 0;
  }
  // Read once, so every role in this check is judged against the same instant.
  const core::TimePoint now = core::clock().now();
  std::size_t started = 0;
  for (const auto& role : *roles) {
    if (!heartbeat_due(role, now)) continue;
    {
      auto& s = in_flight();
      std::lock_guard lock(s.mu);
      // The insert both tests and claims the role. The claim is made before posting, so the task's
      // erase can't come before it.
      if (!s.roles.insert(role.id).second) continue;
    }
    // The role is captured by value because the list it comes from is gone once this function
    // returns.
    const bool ok = post_heartbeat_run([role] {
      run_heartbeat(role);
      auto& s = in_flight();
      std::lock_guard lock(s.mu);
      s.roles.erase(role.id);
    });
    if (ok) {
      ++started;
    } else {
      auto& s = in_flight();
      std::lock_guard lock(s.mu);
      // The task will never run, so the claim is given back here; otherwise later checks would
      // keep skipping the role.
      s.roles.erase(role.id);
    }
  }
  return started;
}

// A stop is noticed only in the waits, so a check already under way finishes first.
void heartbeat_loop(std::stop_token stop) {
  if (!wait_on_clock(WaitKind::HeartbeatStart, std::chrono::seconds(10), stop)) return;
  for (;;) {
    run_heartbeat_check();
    if (!wait_on_clock(WaitKind::HeartbeatCheck, std::chrono::seconds(60), stop)) return;
  }
}

// Consults neither heartbeat_due nor the in-flight set, so a disabled role runs too. Success means
// the heartbeat was posted; its own outcome shows only in the reported lines and the stored
// timestamp.
core::Status trigger_heartbeat_cmd(std::string_view character_id) {
  if (!core::is_plain_component(character_id))
    return core::fail(fmt::format("获取角色失败: 聊天对象未找到: {}", character_id));
  auto role = character::find_character_by_id(character_id);
  if (!role) return core::with_context(role.error(), "获取角色失败: {}");
  if (!post_heartbeat_run([r = std::move(*role)] { run_heartbeat(r); }))
    return core::fail("获取角色失败: 无法启动心跳线程");
  return {};
}

bool heartbeat_in_flight(std::string_view role_id) {
  auto& s = in_flight();
  std::lock_guard lock(s.mu);
  return s.roles.contains(role_id);
}

}  // namespace scheduler
