#pragma once
// Calling registered commands the way the page does, and the fixture most module tests use: a
// temporary home with a command table.
//
//   class RoleCommands : public zv_testing::HomeTest {
//     void SetUp() override { character::register_commands(table_); }
//   };
//   TEST_F(RoleCommands, Lists) { EXPECT_EQ(call("list_characters_cmd"), ...); }

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/commands.hpp"
#include "core/json.hpp"
#include "testing/temp_home.hpp"

namespace zv_testing {

// A table holding what one module's registration adds.
core::CommandTable table_of(void (*register_commands)(core::CommandTable&));

// Runs the table's command of that name with the arguments (a JSON object); a missing command or
// unreadable arguments fail the test.
core::Outcome run_command_with(const core::CommandTable& table, std::string_view name, core::Json args);
core::Outcome run_command(const core::CommandTable& table, std::string_view name, std::string_view args_json = "{}");

// The `data` of a successful envelope; a failure of the test (and null) for anything else.
core::Json reply_data(const core::Outcome& outcome);

class HomeTest : public ::testing::Test, public TempHome {
 protected:
  // The reply body as the page receives it.
  std::string call(std::string_view name, std::string_view args_json = "{}") {
    return run_command(table_, name, args_json).body;
  }
  // The `data` of a successful reply.
  core::Json data(std::string_view name, std::string_view args_json = "{}") {
    return reply_data(run_command(table_, name, args_json));
  }
  using TempHome::data;

  core::CommandTable table_;
};

}  // namespace zv_testing
