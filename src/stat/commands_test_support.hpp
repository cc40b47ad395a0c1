#pragma once
// What the statistics tests share: running a command of the module as the page does.

#include <string>

#include "core/commands.hpp"
#include "stat/commands.hpp"
#include "testing/commands.hpp"

namespace zv_stat {

inline core::Outcome call(const std::string& name, const std::string& args) {
  static const core::CommandTable table = zv_testing::table_of(zv_stat::register_commands);
  return zv_testing::run_command(table, name, args);
}

}  // namespace zv_stat
