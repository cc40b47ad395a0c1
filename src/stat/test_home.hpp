#pragma once
// Test helper: a fresh HOME for each test, so the statistics database lives in a temporary work
// root; the process clock is fixed while the helper lives.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"

namespace stats::testing_support {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv-stat-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    core::set_clock(nullptr);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

  // Fixes the process clock at an RFC 3339 instant and returns the clock to move it.
  std::shared_ptr<core::FixedClock> fix_clock(std::string_view rfc3339) {
    auto t = core::parse_rfc3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    auto c = std::make_shared<core::FixedClock>(*t);
    core::set_clock(c);
    return c;
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
};

}  // namespace stats::testing_support
