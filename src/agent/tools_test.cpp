#include "agent/tools.hpp"

#include <gtest/gtest.h>

#include "agent/registry.hpp"
#include "agent/home_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using agent::tool_result_failure;

// GoogleTest builds a new fixture for each TEST_F, so a context changed in one test does not reach
// the next.
class ToolEntry : public agent::testing::AgentHome {
 protected:
  agent::ToolResult call(std::string_view name, std::string_view args) { return agent::execute_tool(name, args, ctx); }
  agent::ToolExecutionContext ctx;
};

TEST_F(ToolEntry, RefusalsAndUnknownNames) {
  // Unreadable arguments are reported before the name is looked at.
  for (const char* name : {"read_file", "nope", "run_command"}) {
    // Empty, cut off, and a complete object with a trailing character: the whole text has to be
    // one JSON value.
    for (const char* args : {"", "{", "{\"a\":1}x"}) {
      const auto r = call(name, args);
      EXPECT_FALSE(r.success);
      EXPECT_TRUE(r.error->starts_with("解析工具参数失败: ")) << name << " " << args << ": " << *r.error;
    }
  }
  // Names match exactly: case and a trailing space count, and the message repeats the name
  // unchanged.
  EXPECT_EQ(call("Read_File", "{}"), tool_result_failure("未知工具: Read_File"));
  EXPECT_EQ(call("read_file ", "{}"), tool_result_failure("未知工具: read_file "));
  EXPECT_EQ(call("search_files", "{}"), tool_result_failure("未知工具: search_files"));
  EXPECT_EQ(call("wechat_send_image", "{}"), tool_result_failure("未知工具: wechat_send_image"));
  EXPECT_EQ(call("web_fetch", "{}"), tool_result_failure("web_fetch 为异步工具，由 Agent 运行时托管执行"));
  EXPECT_EQ(call("web_search", "[]"), tool_result_failure("web_search 为异步工具，由 Agent 运行时托管执行"));
  EXPECT_EQ(call("execute_code", "{}"), tool_result_failure("execute_code 为异步工具，由 Agent 运行时托管执行"));
  for (const char* hosted : {"ask_clarification", "call_pet", "delegate_task"})
    EXPECT_EQ(call(hosted, "{}"), tool_result_failure(std::string(hosted) + " 由 Agent 运行时托管执行，不支持在通用工具入口直接调用"));
  // Every tool of the registry has a body: none falls through to "unknown".
  for (const auto& t : agent::build_tool_schemas()) {
    // Tools may fail on empty arguments here; only the unknown-tool prefix counts. A result
    // without an error passes.
    const auto r = call(t.name, "{}");
    EXPECT_FALSE(r.error && r.error->starts_with("未知工具")) << t.name;
  }
}

TEST_F(ToolEntry, RunsCommandsWithTheContext) {
  ctx.working_dir = outside;
  EXPECT_EQ(call("run_command", R"({"command":"pwd"})"), agent::tool_text_result(outside.string() + "\n"));
  // An array parses but has no members, so this is a missing argument, not a parse failure.
  EXPECT_EQ(call("run_command", "[]"), tool_result_failure("缺少参数: command"));
}

TEST_F(ToolEntry, WriteTodos) {
  // Three items give a total of 3, but "Completed" with a capital adds to neither count, leaving 1
  // and 1. The unknown key "extra" is ignored.
  EXPECT_EQ(call("write_todos", R"({"todos":[{"id":"1","content":"a","status":"in_progress"},{"id":"2","content":"b","status":"completed"},)"
                                R"({"id":"3","content":"c","status":"Completed"}],"extra":true})"),
            agent::tool_text_result("任务列表已更新：共 3 项，进行中 1 项，已完成 1 项"));
  EXPECT_EQ(call("write_todos", R"({"todos":[]})"), agent::tool_text_result("任务列表已更新：共 0 项，进行中 0 项，已完成 0 项"));
  EXPECT_EQ(call("write_todos", R"({"todos":[{"id":"1","content":"a"}]})"),
            tool_result_failure("解析 todos 参数失败: missing field `status`"));
  // A numeric id is refused, not converted to text.
  EXPECT_EQ(call("write_todos", R"({"todos":[{"id":1,"content":"a","status":"pending"}]})").error,
            "解析 todos 参数失败: invalid type: integer `1`, expected a string");
  EXPECT_EQ(agent::execute_write_todos_tool("nope").success, false);
  auto parsed = agent::parse_write_todos_params(R"({"todos":[{"id":"x","content":"c","status":"pending"}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->todos, (std::vector<agent::TodoItem>{{"x", "c", "pending"}}));
}

TEST_F(ToolEntry, ArgumentHelpers) {
  const auto args = *core::parse_json(R"({"path":"","n":5,"o":{"path":"x"}})");
  // An empty string counts as present; a number, a null or a non-object is reported as missing.
  EXPECT_EQ(agent::required_string_arg(args, "path"), std::string());
  EXPECT_EQ(agent::required_string_arg(args, "n").error(), tool_result_failure("缺少参数: n"));
  EXPECT_EQ(agent::required_string_arg(*core::parse_json(R"(["path"])"), "path").error(), tool_result_failure("缺少参数: path"));
  EXPECT_EQ(agent::required_string_arg(*core::parse_json(R"({"path":null})"), "path").error(), tool_result_failure("缺少参数: path"));
  EXPECT_EQ(agent::required_string_arg(*core::parse_json(R"({"path":" a "})"), "path"), std::string(" a "));

  const fs::path base = "/base/dir";
  // Outer spaces are trimmed here, though required_string_arg keeps them. Only a lone "~" or "~/"
  // means the home; "~docs" and "~\\docs" are ordinary relative names.
  EXPECT_EQ(agent::resolve_user_path("  ~/docs  ", base), home / "docs");
  EXPECT_EQ(agent::resolve_user_path("~", std::nullopt), home);
  EXPECT_EQ(agent::resolve_user_path("~\\docs", base), base / "~\\docs");
  EXPECT_EQ(agent::resolve_user_path("~docs", base), base / "~docs");
  // With no base, a relative path stays relative.
  EXPECT_EQ(agent::resolve_user_path("notes.txt", std::nullopt), fs::path("notes.txt"));
  EXPECT_EQ(agent::resolve_user_path("a/b.txt", base), base / "a/b.txt");
  EXPECT_EQ(agent::resolve_user_path("/etc/hosts", base), fs::path("/etc/hosts"));

  EXPECT_TRUE(agent::check_tool_path_access(allowed / "x.txt"));
  EXPECT_EQ(agent::check_tool_path_access(guarded / "x").error().message,
            "已拒绝：" + (guarded / "x").string() + " 位于受保护目录内，无法执行操作（请前往 设置 > 文件权限）");
  EXPECT_EQ(agent::check_tool_path_access(outside / "x").error().message,
            "未授权：" + (outside / "x").string() + " 不在默认授权目录内，请在执行时手动确认，或前往 设置 > 文件权限");
  // The prefix is four characters of three UTF-8 bytes each, hence 12.
  EXPECT_EQ(agent::check_tool_path_access(home / ".zelvik" / "settings" / "master.key").error().message.substr(0, 12), "已拒绝：");
}

}  // namespace
