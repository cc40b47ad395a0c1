/*
 * Gives each test its own home folder and runs commands by name through a command table, without a
 * page. SetUp points HOME at a new temporary folder before the commands are registered; TearDown
 * resets the clock, restores HOME and removes the folder. HOME and the clock are shared by the
 * whole process, so tests using this fixture must not run in parallel threads.
 */
#pragma once
// Test fixture: a temporary HOME, a fixed clock when asked for, and the command table.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "character/commands.hpp"
#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace character_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders first and replaces any earlier contents.
inline void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "zv-character-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    character::register_character_commands(table_);
  }
  void TearDown() override {
    core::set_clock(nullptr);
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    // With an error code, a failed clean-up does not throw out of TearDown.
    fs::remove_all(home_, ec);
  }
  // The text must be a valid time: the parsed result is dereferenced unchecked.
  std::shared_ptr<core::FixedClock> fix_clock(std::string_view rfc3339) {
    auto c = std::make_shared<core::FixedClock>(*core::parse_rfc3339(rfc3339));
    core::set_clock(c);
    return c;
  }

  // The reply body of a command, as the page receives it.
  std::string call(const std::string& name, const std::string& args = "{}") {
    core::Call c;
    c.name = name;
    auto parsed = core::parse_json(args);
    EXPECT_TRUE(parsed) << args;
    // Unparsable arguments fail the test but still run the command, with an empty object.
    c.args = parsed ? *parsed : core::Json::object();
    const core::CommandRow* row = table_.find(name);
    EXPECT_NE(row, nullptr) << name;
    if (!row) return {};
    return core::run_row(*row, c).body;
  }
  // The `data` of a successful envelope.
  core::Json data(const std::string& name, const std::string& args = "{}") {
    auto v = core::parse_json(call(name, args));
    EXPECT_TRUE(v && v->find("ok") && v->find("ok")->as_bool()) << name << " " << args << " → " << call(name, args);
    if (!v || !v->find("data")) return {};
    return *v->find("data");
  }
  fs::path settings() const { return home_ / ".zelvik" / "settings"; }
  fs::path characters() const { return home_ / ".zelvik" / "characters"; }

  fs::path home_;
  std::string old_home_;
  core::CommandTable table_;
};

}  // namespace character_test
