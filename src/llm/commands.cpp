#include "llm/commands.hpp"

#include "core/commands.hpp"
#include "llm/connection_tests.hpp"

namespace llm {

void register_commands(core::CommandTable& t) {
  // A connection test holds its caller for a whole model call, so it runs off the command thread.
  core::add_task(t, "test_provider_cmd", {"req"}, test_provider);
  core::add_task(t, "test_role_cmd", {"req"}, test_role);
}

}  // namespace llm
