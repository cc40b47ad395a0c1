/*
 * Loads test hooks at run time from a separate module: each installer finds its entry there by
 * name, casts it to the agreed signature and calls it.
 */
#include "app/test_commands.hpp"

#include <cstdlib>
#include <cstring>

#include "core/own_module.hpp"

namespace app {

bool test_commands_enabled() {
  const char* v = std::getenv("ZELVIK_TEST_COMMANDS");
  return v && std::strcmp(v, "1") == 0;
}

core::Status add_test_commands(core::CommandTable& table) {
  ZV_TRY(entry, core::load_own_module(kTestModuleFile, kTestModuleEntry, "测试模块"));
  reinterpret_cast<TestModuleEntry>(*entry)(table);
  return {};
}

core::Status install_test_clock() {
  ZV_TRY(entry, core::load_own_module(kTestModuleFile, kTestClockEntry, "测试模块"));
  // Null means success; any text returned is the failure's reason.
  if (const char* why = reinterpret_cast<TestClockEntry>(*entry)()) return core::fail(why);
  return {};
}

}  // namespace app
