/*
 * Looks a command up in a table, runs its row and unpacks the reply; the EXPECT checks record a
 * failure without stopping the test, so the functions still have to return a value after one.
 */
#include "testing/commands.hpp"

namespace zv_testing {

core::CommandTable table_of(void (*register_commands)(core::CommandTable&)) {
  core::CommandTable table;
  register_commands(table);
  return table;
}

core::Outcome run_command_with(const core::CommandTable& table, std::string_view name, core::Json args) {
  const core::CommandRow* row = table.find(name);
  EXPECT_NE(row, nullptr) << "no command " << name;
  if (!row) return {false, "no command"};
  core::Call c;
  c.name = std::string(name);
  c.args = std::move(args);
  return core::run_row(*row, c);
}

core::Outcome run_command(const core::CommandTable& table, std::string_view name, std::string_view args_json) {
  auto args = core::parse_json(args_json);
  EXPECT_TRUE(args) << "arguments of " << name << " are not JSON: " << args_json;
  return run_command_with(table, name, args ? std::move(*args) : core::Json::object());
}

core::Json reply_data(const core::Outcome& outcome) {
  auto reply = core::parse_json(outcome.body);
  const core::Json* ok = reply ? reply->find("ok") : nullptr;
  // ok is null when the body is not JSON or has no such member, so testing it first guards the
  // later use of reply. A body of {"ok":true} without data counts as a failure too.
  const bool succeeded = outcome.resolved && ok && ok->is_bool() && ok->as_bool() && reply->find("data");
  EXPECT_TRUE(succeeded) << outcome.body;
  return succeeded ? *reply->find("data") : core::Json();
}

}  // namespace zv_testing
