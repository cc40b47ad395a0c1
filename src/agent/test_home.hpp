/*
 * Gives tests a temporary directory tree and a roots file that allows one folder, protects a
 * subfolder of it and leaves a third unlisted. SetUp points HOME into the tree before resetting
 * the policy caches and writing that file; TearDown resets them again and deletes the tree. HOME
 * and the caches belong to the whole process, so tests using this fixture cannot run at once in
 * one process.
 */
#pragma once
// A fresh HOME per test with real folders beside it, and the process-wide policy state reset.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/commands.hpp"
#include "core/json.hpp"
#include "file_manager/file_roots.hpp"

namespace agent::testing {

class AgentHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/zv-agent-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves links in the temporary path, so that expected paths match ones the code under test
    // has canonicalised.
    root = std::filesystem::canonical(tmpl);
    home = root / "home";
    allowed = root / "allowed";
    outside = root / "outside";
    // Lies inside the allowed folder, so a test can tell protection from mere absence of
    // permission.
    guarded = allowed / "protected";
    for (const auto& d : {home, allowed, outside, guarded}) std::filesystem::create_directories(d);
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", home.c_str(), 1);
    reset_policy();
    write_roots("default_allowed_roots = [" + core::json_quote(allowed.string()) + "]\nprotected_roots = [" +
                core::json_quote(guarded.string()) + "]\n");
  }
  void TearDown() override {
    reset_policy();
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  static void reset_policy() {
    file_manager::clear_file_roots_cache();
    file_manager::clear_runtime_allowed_roots();
  }
  void write_roots(const std::string& text) {
    // The cache is dropped after the write, so the next lookup reads the new text.
    write(file_manager::file_roots_path(), text);
    file_manager::clear_file_roots_cache();
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    // Stores are cached by modification time: every rewrite gets a time of its own.
    static long tick = 0;
    // The offset grows by a second per write, so two rewrites within one clock tick still get
    // different times.
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++tick));
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The reply text of one command through the table, or "rejected: <text>" when the dispatcher
  // refused the arguments.
  std::string invoke(const core::CommandTable& table, const std::string& name, const core::Json& args) {
    core::Call c;
    c.name = name;
    c.args = args;
    const core::CommandRow* row = table.find(name);
    if (!row) return "no such command";
    auto out = core::run_row(*row, c);
    return out.resolved ? out.body : "rejected: " + out.body;
  }
  // The data goes in unquoted and must already be JSON; err quotes its plain text itself.
  static std::string ok(const std::string& data_json = "null") { return R"({"ok":true,"data":)" + data_json + R"(,"error":null})"; }
  static std::string err(const std::string& text) { return R"({"ok":false,"data":null,"error":)" + core::json_quote(text) + "}"; }

  std::filesystem::path root, home, allowed, outside, guarded;
  std::optional<std::string> old_home;
};

}  // namespace agent::testing
