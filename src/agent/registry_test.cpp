#include "agent/registry.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agent/test_home.hpp"
#include "core/paths.hpp"

namespace {

using settings::ProviderApiKind;
using Permission = character::ToolPermission;

const std::vector<std::string> kRegistryOrder = {
    "list_directory", "read_file", "get_file_info", "grep_files", "glob_files", "read_clipboard", "get_system_info",
    "take_screenshot", "mac_get_frontmost_app", "mac_list_menu_items", "list_skills", "load_skill", "call_pet",
    "delegate_task", "read_character_memory_detail", "recall_chat_history", "write_file", "update_file",
    "update_file_by_range", "create_directory", "delete_entry", "move_entry", "copy_entry", "run_command",
    "write_clipboard", "mac_open_app", "mac_click_menu_item", "mac_send_keystroke", "web_search", "web_fetch",
    "write_todos", "execute_code", "ask_clarification"};

const std::set<std::string> kWriteTools = {"write_file", "update_file", "update_file_by_range", "create_directory",
                                           "delete_entry", "move_entry", "copy_entry", "run_command",
                                           "write_clipboard", "mac_open_app", "mac_click_menu_item",
                                           "mac_send_keystroke"};

std::string params_of(std::string_view name) { return agent::find_tool_schema(name)->parameters.dump(); }

// The tool names of a list in any of the three shapes, in order.
std::vector<std::string> names(const std::vector<core::Json>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    if (const core::Json* decls = t.find("functionDeclarations")) {
      for (const auto& d : decls->items()) out.push_back(d.find("name")->as_string());
    } else if (const core::Json* f = t.find("function")) {
      out.push_back(f->find("name")->as_string());
    } else {
      out.push_back(t.find("name")->as_string());
    }
  }
  return out;
}

std::vector<std::string> without(std::vector<std::string> list, const std::set<std::string>& drop) {
  std::erase_if(list, [&](const std::string& n) { return drop.contains(n); });
  return list;
}

const std::set<std::string> kNeverOffered = {"take_screenshot", "mac_get_frontmost_app", "mac_list_menu_items",
                                             "mac_open_app", "mac_click_menu_item", "mac_send_keystroke"};

class Registry : public agent::testing::AgentHome {
 protected:
  std::vector<core::Json> list(ProviderApiKind protocol, std::optional<Permission> role, bool plan = false,
                               bool wechat = false) {
    agent::TurnToolListOptions o;
    o.protocol = protocol;
    o.role_permission = role;
    o.plan_mode = plan;
    o.wechat_source = wechat;
    return agent::build_turn_tool_list(o);
  }
};

TEST_F(Registry, ThirtyThreeToolsInOrderWithTheirWriteFlags) {
  const auto a = agent::build_tool_schemas();
  const auto b = agent::build_tool_schemas();
  ASSERT_EQ(a.size(), 33u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, kRegistryOrder[i]);
    EXPECT_EQ(a[i].is_write, kWriteTools.contains(std::string(a[i].name))) << a[i].name;
    EXPECT_EQ(a[i].parameters, b[i].parameters);
    EXPECT_EQ(a[i].parameters.find("type")->as_string(), "object") << a[i].name;
  }
  EXPECT_EQ(agent::find_tool_schema("wechat_send_image"), nullptr);
  EXPECT_EQ(agent::find_tool_schema("search_files"), nullptr);
  EXPECT_EQ(agent::find_tool_schema("Read_File"), nullptr);
}

TEST_F(Registry, SchemasSerialiseWithSortedKeys) {
  EXPECT_EQ(params_of("read_file"),
            R"({"properties":{"limit":{"description":"从 offset 开始最多读取的行数。仅在需要读取部分内容时使用","minimum":1,"type":"integer"},)"
            R"("offset":{"description":"起始行号（从 1 开始）。仅在需要读取部分内容时使用","minimum":1,"type":"integer"},)"
            R"("path":{"description":"要读取的文件路径（绝对路径或相对路径均可）","type":"string"}},"required":["path"],"type":"object"})");
  for (const char* none : {"read_clipboard", "get_system_info", "mac_get_frontmost_app", "list_skills"})
    EXPECT_EQ(params_of(none), R"({"properties":{},"type":"object"})") << none;
  const core::Json& shot = agent::find_tool_schema("take_screenshot")->parameters;
  EXPECT_EQ(shot.find("properties")->size(), 5u);
  EXPECT_EQ(shot.find("required"), nullptr);
  EXPECT_EQ(agent::find_tool_schema("web_search")->parameters.find("properties")->find("max_results")->dump(),
            R"({"default":5,"description":"最大返回结果数（默认 5，最大 10）","type":"integer"})");
  EXPECT_EQ(agent::find_tool_schema("recall_chat_history")->parameters.find("properties")->find("max_results")->dump(),
            R"({"description":"最多返回的会话数量（默认 5，最大 10）","maximum":10,"minimum":1,"type":"integer"})");
  EXPECT_EQ(agent::find_tool_schema("mac_send_keystroke")->parameters.find("properties")->find("modifiers")->dump(),
            R"({"description":"可选修饰键列表。允许值：command, option, control, shift","items":{"enum":["command","option","control","shift"],"type":"string"},"type":"array"})");
  const core::Json& edits = *agent::find_tool_schema("update_file")->parameters.find("properties")->find("edits");
  EXPECT_EQ(edits.find("minItems")->as_uint(), 1u);
  EXPECT_EQ(edits.find("items")->find("required")->dump(), R"(["old_text","new_text"])");
  EXPECT_EQ(agent::find_tool_schema("write_todos")->parameters.find("properties")->find("todos")->find("items")->find("required")->dump(),
            R"(["id","content","status"])");
  EXPECT_EQ(params_of("update_file_by_range").find(R"("required":["path","start_line","end_line","new_text"])") != std::string::npos, true);
  EXPECT_EQ(agent::find_tool_schema("run_command")->parameters.find("properties")->find("timeout_ms")->dump(),
            R"({"description":"超时毫秒数（默认 30000，最大 300000 即 5 分钟）","maximum":300000,"minimum":1000,"type":"integer"})");
}

TEST_F(Registry, DescriptionTexts) {
  EXPECT_EQ(agent::find_tool_schema("run_command")->description,
            "在用户电脑上执行 Shell 命令。\n\n重要: 避免用此工具执行以下可以用专用工具替代的操作:\n- 文件搜索: 用 grep_files（不要用 grep/rg）\n"
            "- 文件查找: 用 glob_files（不要用 find）\n- 读取文件: 用 read_file（不要用 cat/head/tail）\n- 编辑文件: 用 update_file（不要用 sed/awk）\n"
            "- 写入文件: 用 write_file（不要用 echo/cat 重定向）\n\n用法:\n- 默认超时 30 秒，可通过 timeout_ms 调整（最大 300000 毫秒 = 5 分钟）\n"
            "- 若未传 working_directory，默认使用当前会话工作目录\n- 多个独立命令请分别调用此工具以便并发执行\n- 多个依赖命令用 && 串联\n"
            "- 路径中有空格时记得加双引号\n- 谨慎执行破坏性操作（如 rm -rf、git reset --hard）");
  EXPECT_EQ(agent::find_tool_schema("ask_clarification")->description,
            "当用户的请求不够清晰、缺少关键信息、存在歧义或有多种可行方案时，使用此工具向用户提问以获取澄清。在开始执行任务之前，先确认理解是否正确。");
  EXPECT_EQ(agent::find_tool_schema("write_clipboard")->description, "将文本内容写入系统剪贴板。");
  // One backslash before s and w in the text; two in JSON.
  const std::string grep = core::Json(agent::find_tool_schema("grep_files")->description).dump();
  EXPECT_NE(grep.find(R"(\"fn\\s+\\w+\")"), std::string::npos) << grep;
  EXPECT_NE(agent::find_tool_schema("glob_files")->description.find("\"**/*.rs\"、\"src/**/*.ts\"、\"*.json\""), std::string::npos);
  EXPECT_NE(agent::find_tool_schema("web_search")->description.find("仅使用 Bing 搜索（优先 cn.bing.com）\n- sogou"), std::string::npos);
  for (const auto& t : agent::build_tool_schemas()) {
    EXPECT_FALSE(t.description.empty()) << t.name;
    EXPECT_FALSE(t.description.starts_with("\n") || t.description.ends_with("\n")) << t.name;
  }
  // The tools and parameters the texts name exist.
  struct Named { const char* tool; const char* param; } named[] = {
      {"grep_files", "include_content"}, {"grep_files", "case_insensitive"}, {"call_pet", "pet_id"},
      {"update_file_by_range", "start_line"}, {"update_file_by_range", "end_line"}, {"update_file_by_range", "new_text"},
      {"run_command", "timeout_ms"}, {"run_command", "working_directory"},
  };
  for (const auto& n : named) EXPECT_NE(agent::find_tool_schema(n.tool)->parameters.find("properties")->find(n.param), nullptr) << n.param;
  for (const char* tool : {"read_file", "update_file", "update_file_by_range", "write_file", "grep_files", "glob_files",
                           "run_command", "web_search", "web_fetch", "call_pet"})
    EXPECT_NE(agent::find_tool_schema(tool), nullptr) << tool;
}

TEST_F(Registry, ListsPerProtocolModeAndRole) {
  const auto offered = without(kRegistryOrder, kNeverOffered);
  const auto base = without(offered, {"write_todos"});
  ASSERT_EQ(base.size(), 26u);

  const auto openai = list(ProviderApiKind::openai, Permission::All);
  EXPECT_EQ(names(openai), base);
  EXPECT_EQ(openai.front().find("type")->as_string(), "function");
  EXPECT_EQ(*openai.front().find("function")->find("parameters"), agent::find_tool_schema("list_directory")->parameters);
  EXPECT_EQ(openai.front().dump().substr(0, 40), R"({"function":{"description":"列出指定)");
  EXPECT_EQ(names(list(ProviderApiKind::openai, Permission::All, true)), offered);  // write_todos after web_fetch
  EXPECT_EQ(names(list(ProviderApiKind::openai, std::nullopt)), base);
  EXPECT_EQ(names(list(ProviderApiKind::openai, Permission::Inherit)), base);

  const auto anthropic = list(ProviderApiKind::anthropic, Permission::All);
  EXPECT_EQ(names(anthropic), base);
  EXPECT_EQ(*anthropic[3].find("input_schema"), agent::find_tool_schema("grep_files")->parameters);
  EXPECT_EQ(anthropic[3].find("type"), nullptr);

  const auto gemini = list(ProviderApiKind::gemini, Permission::All);
  ASSERT_EQ(gemini.size(), 1u);
  EXPECT_EQ(names(gemini), base);
  const core::Json& decl = gemini[0].find("functionDeclarations")->items()[0];
  EXPECT_EQ(*decl.find("parametersJsonSchema"), agent::find_tool_schema("list_directory")->parameters);
  EXPECT_EQ(decl.find("parameters"), nullptr);

  std::set<std::string> read_only_drop(kWriteTools.begin(), kWriteTools.end());
  EXPECT_EQ(names(list(ProviderApiKind::openai, Permission::ReadOnly)), without(base, read_only_drop));
  EXPECT_EQ(without(base, read_only_drop).size(), 17u);
  agent::TurnToolListOptions remote;
  remote.read_only_source = true;
  remote.role_permission = Permission::All;
  EXPECT_EQ(names(agent::build_turn_tool_list(remote)), without(base, read_only_drop));

  EXPECT_TRUE(list(ProviderApiKind::openai, Permission::None, true).empty());
}

TEST_F(Registry, WeChatTurns) {
  const auto base = without(without(kRegistryOrder, kNeverOffered), {"write_todos"});
  auto with_wechat = base;
  with_wechat.push_back("wechat_send_image");
  with_wechat.push_back("wechat_send_file");
  const auto openai = list(ProviderApiKind::openai, Permission::All, false, true);
  EXPECT_EQ(names(openai), with_wechat);
  EXPECT_EQ(openai.back().dump(),
            R"({"function":{"description":"向当前微信对话用户发送一个文件。文件必须是本地文件路径，大小不超过 50MB。","name":"wechat_send_file",)"
            R"("parameters":{"properties":{"file_name":{"description":"显示给用户的文件名（可选，默认使用原文件名）","type":"string"},)"
            R"("path":{"description":"要发送的文件的本地绝对路径","type":"string"}},"required":["path"],"type":"object"}},"type":"function"})");
  EXPECT_EQ(names(list(ProviderApiKind::gemini, Permission::All, false, true)), with_wechat);
  EXPECT_NE(list(ProviderApiKind::anthropic, Permission::All, false, true).back().find("input_schema"), nullptr);
  // Added after the filters: a read-only role keeps them; a role with no tools gets only them.
  EXPECT_EQ(names(list(ProviderApiKind::openai, Permission::ReadOnly, false, true)).back(), "wechat_send_file");
  EXPECT_EQ(names(list(ProviderApiKind::anthropic, Permission::None, false, true)),
            (std::vector<std::string>{"wechat_send_image", "wechat_send_file"}));
  EXPECT_TRUE(list(ProviderApiKind::gemini, Permission::None, false, true).empty());
  EXPECT_EQ(agent::add_wechat_tools_for_protocol(ProviderApiKind::openai_response).size(), 2u);
}

TEST_F(Registry, SettingsFlagsFilterTheLists) {
  write(core::config_toml_path(), "[general]\nweb_search_enabled = false\n");
  EXPECT_EQ(names(agent::tools_to_openai_format(false)), without(without(kRegistryOrder, kNeverOffered), {"web_search", "web_fetch"}));
  write(core::config_toml_path(), "[general]\nsandbox_enabled = false\n");
  EXPECT_EQ(names(agent::tools_to_anthropic_format(false)), without(without(kRegistryOrder, kNeverOffered), {"execute_code"}));
  EXPECT_EQ(agent::available_tool_schemas(true).size(), 17u);  // 18 read-only tools less execute_code
}

TEST_F(Registry, RemovingWriteTodosFromEveryShape) {
  std::vector<core::Json> mixed = agent::tools_to_openai_format(false);
  for (auto& t : agent::tools_to_anthropic_format(false)) mixed.push_back(t);
  for (auto& t : agent::tools_to_gemini_format(false)) mixed.push_back(t);
  mixed.push_back(core::Json("not a tool"));
  mixed.push_back(core::Json::object({{"function", "write_todos"}}));
  const std::size_t before = mixed.size();
  agent::remove_write_todos_tool(mixed);
  EXPECT_EQ(mixed.size(), before - 2);
  for (const auto& n : names(std::vector<core::Json>(mixed.begin(), mixed.end() - 2))) EXPECT_NE(n, "write_todos");
  EXPECT_EQ(mixed[mixed.size() - 3].find("functionDeclarations")->size(), 26u);
  EXPECT_EQ(mixed[mixed.size() - 2], core::Json("not a tool"));
}

}  // namespace
