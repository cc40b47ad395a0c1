#include "app/test_commands.hpp"

#include <cstdlib>
#include <cstring>

#include "core/events.hpp"

namespace app {

bool test_commands_enabled() {
  const char* v = std::getenv("ZELVIK_TEST_COMMANDS");
  return v && std::strcmp(v, "1") == 0;
}

void register_test_commands(core::CommandTable& table) {
  // Echoes its argument back in the envelope.
  core::add_sync(table, "zelvik_test_echo", {"value"},
                 [](core::Json value) -> core::Result<core::Json> { return value; });
  // Emits one event to every attached page.
  core::add_sync(table, "zelvik_test_emit", {"name", "payload"},
                 [](std::string name, std::optional<core::Json> payload) -> core::Status {
                   core::emit_event(name, payload ? *payload : core::Json());
                   return {};
                 });
  // Bare-value form, as the cat game's commands answer.
  core::add_sync(table, "purrnest_test_echo", {"value"},
                 [](core::Json value) -> core::Result<core::Json> { return value; }, core::Form::Bare);
}

}  // namespace app
