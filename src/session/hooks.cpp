// What start-up connects the session store to: the role store's titles and the persona and
// memory files that clearing commands make again.

#include <fmt/format.h>

#include <mutex>

#include "core/store_writes.hpp"
#include "core/strings.hpp"

#include "session/hooks_internal.hpp"
#include "session/session.hpp"

namespace session {

namespace {

// One mutex guards every hook. Readers copy the hook under it and call the copy after unlocking,
// so a slow hook does not block the others, and a hook may itself set or read hooks without
// deadlocking on the mutex.
struct Hooks {
  std::mutex mu;
  detail::CharacterTitleLookup title;
  std::function<bool(std::string_view)> exists;
  std::function<core::Status()> persona;
  std::function<void(std::string_view)> character_memory;
  std::function<void()> memory_cleared;
  std::function<void(const std::optional<std::string>&)> session_end;
  std::function<std::optional<core::Json>(std::string_view)> running_turn;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

namespace detail {
// The copy is made before the lock is released, so the caller owns its function whatever is set
// later; it is empty when none was set.
CharacterTitleLookup character_title_hook() {
  std::lock_guard lock(hooks().mu);
  return hooks().title;
}
// With no check installed, an id passes on its form alone (is_plain_component), whether or not
// such a role exists.
core::Status check_character_id(std::string_view id) {
  if (id.empty()) return core::fail("聊天对象 ID 不能为空");
  std::function<bool(std::string_view)> exists;
  {
    std::lock_guard lock(hooks().mu);
    exists = hooks().exists;
  }
  const bool known = exists ? exists(id) : core::is_plain_component(id);
  if (!known) return core::fail(fmt::format("聊天对象未找到: {}", id));
  return {};
}

// The form is checked first, so a malformed id gets its own error and never reaches
// find_session_entry.
core::Status check_existing_session_id(std::string_view id) {
  if (!is_valid_session_id(id)) return core::fail("会话 ID 不合法");
  if (!find_session_entry(id)) return core::fail(fmt::format("会话不存在: {}", id));
  return {};
}

std::function<core::Status()> persona_rebuilder() {
  std::lock_guard lock(hooks().mu);
  return hooks().persona;
}
std::function<void(std::string_view)> character_memory_rebuilder() {
  std::lock_guard lock(hooks().mu);
  return hooks().character_memory;
}
}  // namespace detail

void notify_memory_data_cleared() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hooks().mu);
    hook = hooks().memory_cleared;
  }
  if (hook) hook();
}

// The hook runs to its end on the calling thread before the wait starts, so writes it leads to are
// already under way or done when waited for. With an id only that session's writes are awaited;
// without one, the whole store's.
void notify_session_ending(const std::optional<std::string>& session_id) {
  std::function<void(const std::optional<std::string>&)> hook;
  {
    std::lock_guard lock(hooks().mu);
    hook = hooks().session_end;
  }
  if (hook) hook(session_id);
  // A turn's end may still be syncing what it wrote: the removal comes after it.
  if (session_id) await_session_writes(*session_id);
  else core::await_all_store_writes();
}

void set_running_turn_lookup(std::function<std::optional<core::Json>(std::string_view)> lookup) {
  std::lock_guard lock(hooks().mu);
  hooks().running_turn = std::move(lookup);
}

// A lookup not set and a lookup that finds no turn give the same default-made Json, so callers
// cannot tell the two apart.
core::Json running_turn_of(std::string_view session_id) {
  std::function<std::optional<core::Json>(std::string_view)> lookup;
  {
    std::lock_guard lock(hooks().mu);
    lookup = hooks().running_turn;
  }
  if (!lookup) return core::Json();
  auto turn = lookup(session_id);
  return turn ? std::move(*turn) : core::Json();
}

// Replacing a hook does not wait for a call in progress: that call goes on with its copy of the
// old one, so what the old hook captured must outlive it. An empty function turns the hook off.
void set_session_end_hook(std::function<void(const std::optional<std::string>&)> hook) {
  std::lock_guard lock(hooks().mu);
  hooks().session_end = std::move(hook);
}

void set_memory_data_cleared_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks().mu);
  hooks().memory_cleared = std::move(hook);
}

void set_character_memory_rebuilder(std::function<void(std::string_view)> rebuild) {
  std::lock_guard lock(hooks().mu);
  hooks().character_memory = std::move(rebuild);
}

void set_character_title_lookup(std::function<std::optional<std::string>(std::string_view)> lookup) {
  std::lock_guard lock(hooks().mu);
  hooks().title = std::move(lookup);
}

void set_character_exists_check(std::function<bool(std::string_view)> exists) {
  std::lock_guard lock(hooks().mu);
  hooks().exists = std::move(exists);
}

// An empty function is handed on as it is by persona_rebuilder, so its callers must test it before
// the call.
void set_persona_rebuilder(std::function<core::Status()> rebuild) {
  std::lock_guard lock(hooks().mu);
  hooks().persona = std::move(rebuild);
}

}  // namespace session
