#pragma once
// Commands that exist only for the test suite, which sets ZELVIK_TEST_COMMANDS=1. They are
// never in the table otherwise.

#include "core/commands.hpp"

namespace app {

bool test_commands_enabled();
void register_test_commands(core::CommandTable& table);

}  // namespace app
