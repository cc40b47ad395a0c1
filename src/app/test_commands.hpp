#pragma once
// The test suite's run (it sets ZELVIK_TEST_COMMANDS=1): its commands, and the environments its
// variables ask for, come from the module zelvik-test.so beside the program, built with the
// tests, so the program never holds them.

#include <string_view>

#include "core/commands.hpp"
#include "core/error.hpp"

namespace app {

bool test_commands_enabled();

inline constexpr std::string_view kTestModuleFile = "zelvik-test.so";
inline constexpr const char* kTestModuleEntry = "zelvik_add_test_commands";
using TestModuleEntry = void (*)(core::CommandTable& table);

// Loads the test module, which installs its environments and adds its commands to the table; an
// error when it is missing or does not fit this program (a test run asks for them, so it never
// goes on without them).
core::Status add_test_commands(core::CommandTable& table);

}  // namespace app
