#pragma once
// The agent tests' fixture: a temporary home with real folders beside it (allowed/, outside/, and
// protected/ inside allowed/) and a policy that allows the first and protects the last; the
// process-wide policy state is emptied on entry and exit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <filesystem>
#include <string>

#include "core/commands.hpp"
#include "agent/tools.hpp"
#include "core/json.hpp"
#include "file_manager/file_roots.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/swapper.hpp"
#include "testing/temp_home.hpp"

namespace agent {

// Failures show the result's texts, not its bytes.
inline void PrintTo(const ToolResult& r, std::ostream* os) {
  *os << (r.success ? "success " : "failure ") << core::json_quote(r.success ? r.output : r.error.value_or(""));
}

}  // namespace agent

namespace agent::testing {

class AgentHome : public ::testing::Test {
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

  static void reset_policy() { file_manager::clear_runtime_allowed_roots(); }
  void write_roots(const std::string& text) { write(file_manager::file_roots_path(), text); }
  // Stores are cached by modification time: every rewrite gets a time of its own.
  static void write(const std::filesystem::path& p, const std::string& text) { zv_testing::rewrite_file(p, text); }
  static std::string read(const std::filesystem::path& p) { return zv_testing::read_file(p); }

  // The reply text of one command through the table, or "rejected: <text>" when the dispatcher
  // refused the arguments.
  static std::string invoke(const core::CommandTable& table, const std::string& name, const core::Json& args) {
    const core::Outcome out = zv_testing::run_command_with(table, name, args);
    return out.resolved ? out.body : "rejected: " + out.body;
  }
  static std::string ok(const std::string& data_json = "null") { return R"({"ok":true,"data":)" + data_json + R"(,"error":null})"; }
  static std::string err(const std::string& text) { return R"({"ok":false,"data":null,"error":)" + core::json_quote(text) + "}"; }

  zv_testing::TempHome temp_home{{file_manager::clear_runtime_allowed_roots}};
  std::filesystem::path root, home, allowed, outside, guarded;
};

using EntrySwapper = zv_testing::EntrySwapper;

}  // namespace agent::testing
