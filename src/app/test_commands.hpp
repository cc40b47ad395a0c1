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
inline constexpr const char* kTestClockEntry = "zelvik_install_test_clock";
// Null when the clock was installed (or none was asked for), else why the asked moment is no moment.
using TestClockEntry = const char* (*)();

// Loads the test module, which installs its environments and adds its commands to the table; an
// error when it is missing or does not fit this program (a test run asks for them, so it never
// goes on without them).
core::Status add_test_commands(core::CommandTable& table);

// The test run's process clock, from the test module, before anything reads the time: a run that
// names the moment its clock starts at gets that day for the program's whole life (the day's rules,
// stored times, file names by day). An error when the module is missing or the moment is no moment.
core::Status install_test_clock();

}  // namespace app
