#include "app/test_commands.hpp"

#include <cstdlib>
#include <cstring>

#include "agent/code_tool.hpp"
#include "core/events.hpp"

namespace app {

bool test_commands_enabled() {
  const char* v = std::getenv("ZELVIK_TEST_COMMANDS");
  return v && std::strcmp(v, "1") == 0;
}

core::Json zelvik_test_echo(core::Json value) { return value; }

core::Status zelvik_test_emit(std::string_view name, std::optional<core::Json> payload) {
  core::emit_event(name, payload ? *payload : core::Json());
  return {};
}

core::Json zelvik_test_execute_code(std::string_view arguments, std::uint32_t timeout_secs) {
  return core::to_json(agent::execute_code_with_setting(arguments, timeout_secs));
}

core::Json purrnest_test_echo(core::Json value) { return value; }

}  // namespace app
