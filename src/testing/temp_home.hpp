#pragma once
// Temporary folders and homes for the tests. Every store lives under HOME, so a test that sets up
// a TempHome works on real files that no other test and no user's own set-up can see.
//
//   zv_testing::TempHome home;
//   home.fix_clock("2026-01-02T03:04:05Z");
//   write_file(home.settings() / "providers.toml", "...");

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "testing/scoped_env.hpp"

namespace zv_testing {

// A fresh folder "zv-<tag>-XXXXXX" in the system's temporary directory (its canonical path),
// removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// HOME as the folder "home" of a fresh TempDir, so a test may put real folders beside it
// (dir().parent_path()). The variables through which the machine's own keys, proxies, log level
// or download folder would reach the stores are cleared. At the end the environment as it was
// (ScopedEnvOverride's thread rule holds) and the process clock are put back.
class TempHome {
 public:
  // The functions given run on entry and on exit: they empty the per-process caches of stores
  // under HOME, which would otherwise carry one test's files into the next.
  explicit TempHome(std::initializer_list<void (*)()> empty_caches = {});
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& dir() const { return home_; }
  std::filesystem::path data() const { return home_ / ".zelvik"; }
  std::filesystem::path settings() const { return data() / "settings"; }
  std::filesystem::path characters() const { return data() / "characters"; }
  std::filesystem::path config_path() const { return data() / "config.toml"; }

  // Fixes the process clock at an RFC 3339 instant; the clock returned moves it.
  std::shared_ptr<core::FixedClock> fix_clock(std::string_view rfc3339);
  // The clock of the last fix_clock (only after one).
  core::FixedClock& clock() { return *clock_; }

 private:
  TempDir root_;
  std::filesystem::path home_;
  ScopedEnvOverride env_;
  std::vector<void (*)()> empty_caches_;
  std::shared_ptr<core::FixedClock> clock_;
};

}  // namespace zv_testing
