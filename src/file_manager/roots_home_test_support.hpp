#pragma once
// A test's temporary home with real folders beside it (allowed/, outside/, and protected/ inside
// allowed/) and a policy that allows the first and protects the last; the process-wide policy
// state is emptied on entry and exit. The tools' tests and the command sandbox's start from it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "file_manager/file_roots.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace file_manager::testing {

class RootsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp_home.dir().parent_path();
    home = temp_home.dir();
    allowed = root / "allowed";
    outside = root / "outside";
    guarded = allowed / "protected";
    for (const auto& d : {allowed, outside, guarded}) std::filesystem::create_directories(d);
    write_roots("default_allowed_roots = [" + core::json_quote(allowed.string()) + "]\nprotected_roots = [" +
                core::json_quote(guarded.string()) + "]\n");
  }

  static void reset_policy() { forget_runtime_roots_of_run(); }
  void write_roots(const std::string& text) { write(file_roots_path(), text); }
  // Stores are cached by modification time: every rewrite gets a time of its own.
  static void write(const std::filesystem::path& p, const std::string& text) { zv_testing::rewrite_file(p, text); }
  static std::string read(const std::filesystem::path& p) { return zv_testing::read_file(p); }

  zv_testing::TempHome temp_home{{forget_runtime_roots_of_run}};
  std::filesystem::path root, home, allowed, outside, guarded;
};

}  // namespace file_manager::testing
