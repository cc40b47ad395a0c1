/*
 * Gives a test its own HOME directory and runs commands against it. A TempHome must exist before
 * the code under test touches the disk: it moves HOME first, then empties the session and
 * file-root caches, so paths remembered from an earlier home are not reused. Its destructor
 * empties them again before the directory goes. The free functions read and write files there and
 * run a registered command from JSON text.
 */
#pragma once
// Test helper: a fresh HOME per test with the session caches emptied and the clock fixed.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/time.hpp"
#include "file_manager/file_roots.hpp"
#include "session/session.hpp"

namespace session::testing_support {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv-session-XXXXXX").string();
    // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards.
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("XDG_DOWNLOAD_DIR");
    drop_all_session_caches();
    file_manager::clear_file_roots_cache();
    clock_ = fix_clock("2026-01-02T03:04:05.123456789Z");
  }
  ~TempHome() {
    drop_all_session_caches();
    file_manager::clear_file_roots_cache();
    core::set_clock(nullptr);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  core::FixedClock& clock() { return *clock_; }

  // Core and this object share one clock, so a change made through clock() is what core reads.
  std::shared_ptr<core::FixedClock> fix_clock(std::string_view rfc3339) {
    auto t = core::parse_rfc3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    auto c = std::make_shared<core::FixedClock>(*t);
    core::set_clock(c);
    clock_ = c;
    return c;
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
  std::shared_ptr<core::FixedClock> clock_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs one registered command with the given JSON arguments.
inline core::Outcome call(const core::CommandTable& t, const std::string& name, const std::string& args_json) {
  core::Call c;
  c.name = name;
  auto args = core::parse_json(args_json);
  EXPECT_TRUE(args) << args_json;
  c.args = args ? *args : core::Json::object();
  const core::CommandRow* row = t.find(name);
  EXPECT_NE(row, nullptr) << name;
  // EXPECT_NE does not stop the test, so an unknown name has to return before the dereference.
  if (!row) return {};
  return core::run_row(*row, c);
}

}  // namespace session::testing_support
