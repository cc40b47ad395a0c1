/*
 * Drives the desktop tools the way a turn would, by name through execute_tool with JSON arguments,
 * and compares the replies with exact Chinese or English texts, so a reworded message fails here.
 * The clipboard tests swap in an in-memory board through the process-wide access hook; the
 * screenshot and application-control tests pin which argument error is reported before the
 * platform refusal. The system report is checked twice: its layout from invented figures, then the
 * gathering from the running machine, where only loose bounds can hold.
 */
#include "agent/system_tools.hpp"

#include <gtest/gtest.h>

#include "agent/clipboard.hpp"
#include "agent/home_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using agent::tool_result_failure;
using agent::tool_text_result;

class SystemTools : public agent::testing::AgentHome {
 protected:
  void TearDown() override { agent::set_clipboard_access({}); }
  // Arguments are serialised and parsed again on the way in, so a test covers the same text route
  // as a model's call.
  agent::ToolResult call(std::string_view name, const core::Json& args) { return agent::execute_tool(name, args.dump(), ctx); }
  // A clipboard of our own, as the desktop shell would install.
  void install_clipboard() {
    // Both callbacks capture this fixture and work on its board, so they must be withdrawn before
    // the fixture is destroyed; setting an empty access does that.
    agent::set_clipboard_access({[this]() -> core::Result<std::string> {
                                   if (!board) return core::fail(agent::kClipboardNoText);
                                   return *board;
                                 },
                                 [this](const std::string& text) -> core::Status {
                                   board = text;
                                   return {};
                                 }});
  }
  agent::ToolExecutionContext ctx;
  // Unset means the clipboard holds no text at all, which the reader reports as a failure; an
  // engaged but empty string is a successful read of nothing.
  std::optional<std::string> board;
};

// Nothing is installed here, so both directions meet the missing access and give the same English
// cause behind different Chinese prefixes.
TEST_F(SystemTools, ClipboardWithoutADesktopFailsAsInaccessible) {
  const std::string held = "The native clipboard is not accessible due to being held by another party.";
  EXPECT_EQ(call("read_clipboard", core::Json::object()), tool_result_failure("读取剪贴板失败: " + held));
  EXPECT_EQ(call("write_clipboard", core::Json::object({{"text", "x"}})), tool_result_failure("写入剪贴板失败: " + held));
}

// The steps share one board and depend on their order: the first read needs it still unset, and
// later reads see what the write or assignment before them left.
TEST_F(SystemTools, ClipboardRoundTripsAndCuts) {
  install_clipboard();
  EXPECT_EQ(call("read_clipboard", core::Json::object()),
            tool_result_failure("读取剪贴板失败: The clipboard contents were not available in the requested format or the clipboard is empty."));
  // The count is in bytes, not characters: two characters of three UTF-8 bytes each make 6.
  EXPECT_EQ(call("write_clipboard", core::Json::object({{"text", "你好"}})), tool_text_result("已写入剪贴板，共 6 字节"));
  EXPECT_EQ(call("read_clipboard", core::Json::object()), tool_text_result("你好"));
  // Writing an empty text is allowed and leaves the board engaged, so the next read says the
  // clipboard is empty instead of failing as the first read did.
  EXPECT_EQ(call("write_clipboard", core::Json::object({{"text", ""}})), tool_text_result("已写入剪贴板，共 0 字节"));
  EXPECT_EQ(call("read_clipboard", core::Json::object()), tool_text_result("剪贴板为空"));
  EXPECT_EQ(call("write_clipboard", core::Json::object({{"text", 3}})), tool_result_failure("缺少参数: text"));
  // The explicit length 5 keeps the NUL and the bytes after it; built from the literal alone, the
  // string would already stop at "ab" and prove nothing.
  board = std::string("ab\0cd", 5);  // the text ends at its first NUL
  EXPECT_EQ(call("read_clipboard", core::Json::object()), tool_text_result("ab"));
  // 0xC3 opens a two-byte UTF-8 sequence but 0x28 cannot continue one, so the text is invalid and
  // the read must fail.
  board = std::string("\xc3\x28", 2);
  EXPECT_TRUE(call("read_clipboard", core::Json::object()).error->ends_with("could not be converted to the appropriate format."));
  // 49998 single bytes plus one three-byte character give 50001 bytes. The cut drops that last
  // character whole instead of leaving part of it, and the notice reports the full size before
  // cutting.
  board = std::string(49998, 'c') + "你";
  EXPECT_EQ(call("read_clipboard", core::Json::object()).output,
            std::string(49998, 'c') + "\n\n[剪贴板内容已截断，共 50001 字节]");
}

TEST_F(SystemTools, ScreenshotChecksItsArgumentsThenRefuses) {
  const std::string refusal = "截图失败: 当前仅支持在 macOS 使用截图工具";
  // Rows that expect the refusal got through the argument checks: a null wait counts as not given,
  // and the string "true" does not count as asking to minimise, since a real true gets a different
  // message further down.
  const std::pair<core::Json, std::string> cases[] = {
      {core::Json::object({{"wait_ms_after_minimize", 6000}}), "参数 wait_ms_after_minimize 必须在 0 到 5000 之间"},
      {core::Json::object({{"wait_ms_after_minimize", -1}}), "参数 wait_ms_after_minimize 必须在 0 到 5000 之间"},
      {core::Json::object({{"wait_ms_after_minimize", 1.5}}), "参数 wait_ms_after_minimize 必须是整数"},
      {core::Json::object({{"wait_ms_after_minimize", "300"}}), "参数 wait_ms_after_minimize 必须是整数"},
      {core::Json::object({{"wait_ms_after_minimize", nullptr}, {"extract_text", true}}), refusal},
      {core::Json::object(), refusal},
      {core::Json::object({{"minimize_app_before_capture", "true"}}), refusal},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(call("take_screenshot", args), tool_result_failure(error)) << args.dump();
  // A path outside the authorised folders is refused before any folder is made.
  const auto r = call("take_screenshot", core::Json::object({{"path", (outside / "new" / "s.png").string()}}));
  EXPECT_TRUE(r.error->starts_with("截图保存路径未授权：")) << *r.error;
  EXPECT_FALSE(fs::exists(outside / "new"));
  // With an allowed path the missing folder is made before the minimise argument is turned down,
  // so the folder exists afterwards although the call failed and no image was written.
  EXPECT_EQ(call("take_screenshot", core::Json::object({{"path", (allowed / "shots" / "s.png").string()},
                                                       {"minimize_app_before_capture", true}})),
            tool_result_failure("参数 minimize_app_before_capture 仅支持 macOS"));
  EXPECT_TRUE(fs::is_directory(allowed / "shots"));
  EXPECT_FALSE(fs::exists(allowed / "shots" / "s.png"));
}

// Argument errors win over the platform refusal, so a row expecting that refusal also shows its
// arguments were accepted. Blank text counts as empty, modifiers are trimmed and may repeat ("
// shift " beside "shift"), and null modifiers pass as if left out.
TEST_F(SystemTools, PlatformOnlyToolsCheckTheirArguments) {
  const std::string mac = "该工具仅支持 macOS";
  struct Case {
    const char* name;
    core::Json args;
    std::string error;
  } cases[] = {
      {"mac_get_frontmost_app", core::Json::object(), mac},
      {"mac_open_app", core::Json::object(), "缺少参数: app_name"},
      {"mac_open_app", core::Json::object({{"app_name", "  "}}), "参数 app_name 不能为空"},
      {"mac_open_app", core::Json::object({{"app_name", "Finder"}}), mac},
      {"mac_list_menu_items", core::Json::object({{"app_name", "a"}}), "缺少参数: menu_name"},
      {"mac_list_menu_items", core::Json::object({{"app_name", "a"}, {"menu_name", " "}}), "参数 app_name 与 menu_name 不能为空"},
      {"mac_click_menu_item", core::Json::object({{"app_name", "a"}, {"menu_name", "b"}, {"item_name", ""}}),
       "参数 app_name、menu_name、item_name 均不能为空"},
      {"mac_click_menu_item", core::Json::object({{"app_name", "a"}, {"menu_name", "b"}, {"item_name", "c"}}), mac},
      {"mac_send_keystroke", core::Json::object({{"text", " "}}), "参数 text 不能为空"},
      {"mac_send_keystroke", core::Json::object({{"text", "k"}, {"modifiers", "command"}}), "参数 modifiers 必须是字符串数组"},
      {"mac_send_keystroke", core::Json::object({{"text", "k"}, {"modifiers", core::Json(core::JsonArray{core::Json(1)})}}),
       "参数 modifiers 中包含无效值"},
      {"mac_send_keystroke", core::Json::object({{"text", "k"}, {"modifiers", core::Json(core::JsonArray{core::Json("ctrl")})}}),
       "参数 modifiers 中存在不支持的修饰键: ctrl"},
      {"mac_send_keystroke",
       core::Json::object({{"text", "k"}, {"modifiers", core::Json(core::JsonArray{core::Json(" shift "), core::Json("shift")})}}), mac},
      {"mac_send_keystroke", core::Json::object({{"text", "k"}, {"modifiers", nullptr}}), mac},
  };
  // The tool name and arguments are printed on failure, because every row shares this one
  // assertion.
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), tool_result_failure(c.error)) << c.name << " " << c.args.dump();
}

TEST(SystemReport, Layout) {
  agent::SystemFacts f;
  f.os_name = "Debian GNU/Linux";
  f.os_version = "12";
  f.kernel_version = "6.1.0";
  f.architecture = "x86_64";
  f.host_name = "box";
  f.cpu_brand = "CPU X";
  f.cpu_count = 8;
  // The ull suffix matters: 8 shifted by 30 is 2^33, which does not fit a 32-bit int.
  f.memory_total = 8ull << 30;
  f.memory_available = 2ull << 30;
  f.swap_total = 1ull << 30;
  f.swap_free = 1ull << 29;
  // A quota view may report more free space than the volume's total: used never goes below 0.
  f.disks = {{"/", 100ull << 30, 40ull << 30}, {"/mnt/q", 1024, 4096}};
  // Used figures are derived, not stored: memory 8 - 2 = 6 GB, swap 1 GB - 512 MB = 512 MB, root
  // disk 100 - 40 = 60 GB. Units step by 1024, so 1024 bytes print as 1.0 KB.
  EXPECT_EQ(agent::format_system_report(f),
            "操作系统: Debian GNU/Linux 12 (内核 6.1.0)\n架构: x86_64\n主机名: box\n\nCPU: CPU X (8 核)\n\n"
            "内存:\n  总计: 8.0 GB\n  已用: 6.0 GB\n  可用: 2.0 GB\n\n交换分区:\n  总计: 1.0 GB\n  已用: 512.0 MB\n\n"
            "磁盘:\n  / — 总计: 100.0 GB, 已用: 60.0 GB, 可用: 40.0 GB\n  /mnt/q — 总计: 1.0 KB, 已用: 0 B, 可用: 4.0 KB");
  // The running machine always has processors and memory to report.
  const auto live = agent::gather_system_facts();
  EXPECT_GT(live.cpu_count, 0u);
  EXPECT_GT(live.memory_total, 0u);
  EXPECT_NE(live.architecture, "未知");
  EXPECT_TRUE(agent::execute_tool("get_system_info", "{}", {}).success);
}

}  // namespace
