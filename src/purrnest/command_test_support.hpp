#pragma once
// The base of the cat game's command fixtures: the commands registered in a table, the game's
// database opened in a temporary folder, and the calls every test makes on them (a command as the
// page calls it, its reply where it must succeed, its error text where it must not, the game's
// connection held).

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/commands.hpp"
#include "core/json.hpp"
#include "purrnest/commands.hpp"
#include "purrnest_store/db.hpp"
#include "testing/commands.hpp"
#include "testing/temp_home.hpp"

namespace purrnest::testing {

class GameCommandTest : public ::testing::Test {
 protected:
  explicit GameCommandTest(std::string_view folder) : dir_(folder) {}

  // The commands registered and the game's database opened on env.
  void open_game(const purrnest_store::GameEnv& env) {
    register_commands(table_);
    ASSERT_TRUE(purrnest_store::init_purrnest_database(purrnest_store::purrnest_db(), db_file(), env));
  }
  std::filesystem::path db_file() const { return dir_.path() / "work" / "purrnest.sqlite3"; }
  // The slot outlives the fixture; what its env points to does not.
  void TearDown() override { purrnest_store::purrnest_db().set_env({}); }

  core::Outcome call(std::string_view name, std::string_view args = "{}") {
    return zv_testing::run_command(table_, name, args);
  }
  // The reply of a call that must succeed.
  core::Outcome succeeds(std::string_view name, std::string_view args = "{}") {
    auto o = call(name, args);
    EXPECT_TRUE(o.resolved) << name << " " << args << ": " << o.body;
    return o;
  }
  core::Json ok(std::string_view name, std::string_view args = "{}") {
    auto j = core::parse_json(succeeds(name, args).body);
    return j ? *j : core::Json();
  }
  // The error text of a call that must fail.
  std::string refused(std::string_view name, std::string_view args = "{}") {
    auto o = call(name, args);
    EXPECT_FALSE(o.resolved) << name << " " << args << ": " << o.body;
    return o.body;
  }
  // fn(the held connection); a game that is not open ends the test.
  template <class F>
  auto with_conn(F&& fn) {
    auto h = purrnest_store::purrnest_db().hold();
    if (!h) throw std::runtime_error("the game's database is not open: " + h.error().message);
    return fn(h->conn());
  }

  zv_testing::TempDir dir_;
  core::CommandTable table_;
};

}  // namespace purrnest::testing
