// What start-up connects the session store to: the role store's titles and the persona and
// memory files that clearing commands make again.

#include <mutex>

#include "session/session.hpp"
#include "session/session_internal.hpp"

namespace session {

namespace {

struct Hooks {
  std::mutex mu;
  detail::CharacterTitleLookup title;
  std::function<core::Status()> persona;
  std::function<void(std::string_view)> character_memory;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

namespace detail {
CharacterTitleLookup character_title_hook() {
  std::lock_guard lock(hooks().mu);
  return hooks().title;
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

void set_character_memory_rebuilder(std::function<void(std::string_view)> rebuild) {
  std::lock_guard lock(hooks().mu);
  hooks().character_memory = std::move(rebuild);
}

void set_character_title_lookup(std::function<std::optional<std::string>(std::string_view)> lookup) {
  std::lock_guard lock(hooks().mu);
  hooks().title = std::move(lookup);
}

void set_persona_rebuilder(std::function<core::Status()> rebuild) {
  std::lock_guard lock(hooks().mu);
  hooks().persona = std::move(rebuild);
}

}  // namespace session
