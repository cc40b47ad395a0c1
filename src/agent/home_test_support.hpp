#pragma once
// The agent tests' fixture: the tools' temporary home with its folders and policy
// (file_manager/roots_home_test_support.hpp), and the commands run through a table.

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
#include "file_manager/roots_home_test_support.hpp"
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

class AgentHome : public file_manager::testing::RootsHome {
 protected:
  // The reply text of one command through the table, or "rejected: <text>" when the dispatcher
  // refused the arguments.
  static std::string invoke(const core::CommandTable& table, const std::string& name, const core::Json& args) {
    const core::Outcome out = zv_testing::run_command_with(table, name, args);
    return out.resolved ? out.body : "rejected: " + out.body;
  }
  static std::string ok(const std::string& data_json = "null") { return R"({"ok":true,"data":)" + data_json + R"(,"error":null})"; }
  static std::string err(const std::string& text) { return R"({"ok":false,"data":null,"error":)" + core::json_quote(text) + "}"; }
};

using EntrySwapper = zv_testing::EntrySwapper;

}  // namespace agent::testing
