/*
 * Checks which links are accepted, which programs the desktop commands start and what text a
 * refusal carries. Link checks call the checker directly and need no setup. The process tests
 * share a fixture that puts shell scripts alone on PATH: a command starts such a script, the
 * script writes down its arguments, and the test reads that record back. A script must therefore
 * exist before the command that should find it, and its absence is a case of its own. The
 * clipboard writer outlives a single call, so its test installs, replaces and clears it in
 * sequence.
 */
#include "desktop_commands/desktop_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/child_env.hpp"
#include "desktop_commands/commands.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"

namespace desktop_commands {
namespace {

namespace fs = std::filesystem;

using zv_testing::read_file;

TEST(ExternalUrl, NormalisesAndChecksLinks) {
  struct Case {
    std::string_view in;
    std::string_view out;  // the opened link, or the refusal text
    bool ok;
  } cases[] = {
      {"  https://example.com/a b  ", "https://example.com/a%20b", true},
      {"HTTPS://Example.COM/Path", "https://example.com/Path", true},
      {"https://example.com:443/x", "https://example.com/x", true},
      {"https://example.com:8443", "https://example.com:8443/", true},
      {"https://example.com/a/../b/./c", "https://example.com/b/c", true},
      {"https://example.com/?q=a b&x='#f g", "https://example.com/?q=a%20b&x=%27#f%20g", true},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b", true},
      {"https://例子.测试/路", "https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF", true},
      {"http://LOCALHOST:8080/x", "http://localhost:8080/x", true},
      {"http://127.0.0.1/", "http://127.0.0.1/", true},
      {"http://127.1:5173", "http://127.0.0.1:5173/", true},
      {"http://[::1]:3000/", "http://[::1]:3000/", true},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", true},
      {"http://192.168.1.2/", "出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost", false},
      {"http://127.0.0.2/", "出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost", false},
      {"http://localhost.evil.com/", "出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost", false},
      {"http://localhost@evil.com/", "出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost", false},
      {"http://evil.com#@localhost", "出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost", false},
      {"http://[::2]/", "出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost", false},
      {"ftp://example.com/", "仅支持打开 http 或 https 链接", false},
      {"mailto:someone@example.com", "仅支持打开 http 或 https 链接", false},
      {"https://", "链接格式无效", false},
      {"not a url", "链接格式无效", false},
      {"https://exa mple.com/", "链接格式无效", false},
      {"https://999.1.1.1/", "链接格式无效", false},
      {"http://[::1/", "链接格式无效", false},
      {"https://example.com:99999/", "链接格式无效", false},
      {"", "链接不能为空", false},
      {" \t\n", "链接不能为空", false},
  };
  for (const auto& c : cases) {
    auto r = checked_external_url(c.in);
    if (c.ok) {
      // ASSERT leaves the test before the next line dereferences a refused result; the error text
      // is only evaluated when the check fails.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().message, c.out) << c.in;
    }
  }
}

// Fake programs first on PATH, each recording its arguments (one per line) and its working folder.
class Opener : public ::testing::Test {
 protected:
  // An ofstream does not create missing folders, so without this fake() would silently write
  // nothing.
  void SetUp() override { fs::create_directories(bin()); }

  fs::path bin() const { return root_ / "bin"; }
  fs::path record(std::string_view name) const { return root_ / (std::string(name) + ".argv"); }

  // A program that writes its arguments to <name>.argv and exits with `code`.
  void fake(std::string_view name, int code = 0, std::string_view extra = "") {
    fs::path p = bin() / std::string(name);
    // The temporary stream closes at the end of this statement, before anything starts the script;
    // Linux refuses to execute a file still open for writing. Arguments are recorded first, then
    // extra runs, then the exit. Without arguments printf still prints one line break. The record
    // path stands in single quotes and so must not contain one.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record(name).string() << "'\n" << extra
                     << "exit " << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  fs::path folder(std::string_view name) {
    fs::path p = root_ / std::string(name);
    fs::create_directories(p);
    // Canonical, because the tests compare this path with what the opened program receives or
    // reports, and the temporary folder may itself be reached through a link.
    return fs::canonical(p);
  }

  // Declaration order matters: root_ reads tmp_, and env_ calls bin(), which reads root_.
  zv_testing::TempDir tmp_{"desktop-cmd"};
  const fs::path root_ = tmp_.path();
  // With only the fake folder on PATH, programs installed on the machine are not found. Scripts
  // have to use shell built-ins or full paths.
  zv_testing::ScopedEnvOverride env_{{"PATH", bin().string()}, {"TERMINAL", std::nullopt}};
};

TEST_F(Opener, FolderReachesTheProgramAsOneLiteralArgument) {
  fake("xdg-open");
  fake("code");
  fs::path dir = folder("a & b %PATH% $(touch pwned) ; 'q'");
  // Blanks around the path are dropped, and a target of blanks alone counts as none, which leads
  // to xdg-open.
  ASSERT_TRUE(open_working_directory("  " + dir.string() + "  ", std::string("   ")));
  EXPECT_EQ(read_file(record("xdg-open")), dir.string() + "\n");
  ASSERT_TRUE(open_working_directory(dir.string(), std::string("vscode")));
  EXPECT_EQ(read_file(record("code")), dir.string() + "\n");
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists(bin() / "pwned"));
}

// The rows also fix the order of the checks: an unknown target is reported even when the path is
// empty, and a missing path is reported before the target that works only on macOS.
TEST_F(Opener, FailuresGiveTheSystemMessages) {
  fs::path dir = folder("work");
  std::ofstream(root_ / "file.txt") << "x";
  struct Case {
    std::string path;
    std::optional<std::string> target;
    std::string message;
  } cases[] = {
      {"", std::string("VSCode"), "不支持的打开方式: VSCode"},
      {"   ", std::nullopt, "路径不能为空"},
      {(root_ / "missing").string(), std::string("warp"), "路径不存在: " + (root_ / "missing").string()},
      {(root_ / "file.txt").string(), std::nullopt, "目标不是目录: " + fs::canonical(root_ / "file.txt").string()},
      {dir.string(), std::string("warp"), "Warp 打开目录当前仅支持在 macOS 使用"},
      {dir.string(), std::string("vscode"),
       "使用 VS Code 打开目录失败：未找到命令 `code`。请确认 VS Code 已安装，并已启用 `code` 命令。"},
      {dir.string(), std::string("cursor"),
       "使用 Cursor 打开目录失败：未找到命令 `cursor`。请确认 Cursor 已安装，并已启用 `cursor` 命令。"},
      {dir.string(), std::nullopt, "在资源管理器打开目录失败：未找到命令 `xdg-open`。请确认应用已安装，并可通过命令行直接调用。"},
      {dir.string(), std::string("terminal"),
       "使用终端打开目录失败：未找到命令 `x-terminal-emulator`。请确认应用已安装，并可通过命令行直接调用。"},
  };
  for (const auto& c : cases) {
    auto r = open_working_directory(c.path, c.target);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message, c.message);
  }
  // Until here no opener existed, so the rows above could get the not-found texts; now one exists
  // and fails with its own exit code.
  fake("xdg-open", 3);
  auto r = open_working_directory(dir.string(), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "在资源管理器打开目录失败（退出码: 3）");
}

// Programs are added from least to most preferred, so each new one must displace the last. A
// TERMINAL that is not installed falls through to the list instead of failing.
TEST_F(Opener, TerminalChoiceFollowsThePreferenceOrder) {
  EXPECT_EQ(choose_terminal(), std::nullopt);
  fake("xterm");
  EXPECT_EQ(choose_terminal(), "xterm");
  fake("gnome-terminal");
  EXPECT_EQ(choose_terminal(), "gnome-terminal");
  fake("x-terminal-emulator");
  EXPECT_EQ(choose_terminal(), "x-terminal-emulator");
  zv_testing::ScopedEnvOverride uninstalled("TERMINAL", "not-installed-term");
  EXPECT_EQ(choose_terminal(), "x-terminal-emulator");
  fake("my-term");
  zv_testing::ScopedEnvOverride installed("TERMINAL", "my-term");
  EXPECT_EQ(choose_terminal(), "my-term");

  // Planning alone starts nothing, so a folder this test never creates will do.
  auto plan = plan_open_directory("/some/dir", "terminal");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->program, "my-term");
  EXPECT_TRUE(plan->args.empty());  // the folder is only the working directory
  EXPECT_EQ(plan->working_dir, fs::path("/some/dir"));
  EXPECT_TRUE(plan->detached);
}

TEST_F(Opener, TerminalStartsDetachedInTheFolder) {
  // The fake terminal reports its working folder through a FIFO, so the test waits on the
  // terminal itself rather than on time.
  fs::path fifo = root_ / "cwd.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fake("x-terminal-emulator", 0, "{ pwd; echo \"$PPID\"; } > '" + fifo.string() + "'\n");
  fs::path dir = folder("proj & %x%");
  // The script blocks on the FIFO until the test opens it for reading below, so this call would
  // hang if it waited for the terminal to end.
  ASSERT_TRUE(open_working_directory(dir.string(), std::string("terminal")));
  std::istringstream told(read_file(fifo));
  std::string cwd, parent;
  std::getline(told, cwd);
  std::getline(told, parent);
  EXPECT_EQ(cwd, dir.string());
  // Not a child of the program: nothing of ours has to wait for its end.
  EXPECT_NE(parent, std::to_string(::getpid()));
  // Needs no waiting: the script writes its record before it opens the FIFO, which has been read
  // by now.
  EXPECT_EQ(read_file(record("x-terminal-emulator")), "\n");  // no arguments at all
}

// What the program set for the web engine's processes alone never reaches a program it opens
// (the EGL vendor without GL would leave a browser or a GL terminal without GL).
TEST_F(Opener, OpenedProgramsGetTheEnvironmentWithoutTheEnginesOwnVariables) {
  fake("xdg-open", 0, "/usr/bin/env > '" + (root_ / "env.txt").string() + "'\n");
  zv_testing::ScopedEnvOverride vars{{"ZV_TEST_ENGINE_ONLY", "engine-only-value"}, {"ZV_TEST_VISIBLE", "seen"}};
  core::keep_from_user_programs("ZV_TEST_ENGINE_ONLY");
  const auto opened = open_working_directory(folder("work").string(), std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string env = read_file(root_ / "env.txt");
  // The visible variable proves that the environment was passed on at all; without it the next
  // check would also hold for an empty environment.
  EXPECT_NE(env.find("ZV_TEST_VISIBLE=seen\n"), std::string::npos) << env;
  // Searches for the bare name, so even a variable passed on with an empty value would fail.
  EXPECT_EQ(env.find("ZV_TEST_ENGINE_ONLY"), std::string::npos) << env;
}

TEST_F(Opener, LinksOpenNormalised) {
  fake("xdg-open");
  ASSERT_TRUE(open_external_url("  https://Example.com/a b?x=1  "));
  EXPECT_EQ(read_file(record("xdg-open")), "https://example.com/a%20b?x=1\n");
  auto refused = open_external_url("http://10.0.0.1/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost");
}

TEST_F(Opener, CommandsAnswerWithTheEnvelope) {
  core::CommandTable table;
  register_commands(table);
  auto run = [&](std::string name, core::Json args) { return zv_testing::run_command_with(table, name, std::move(args)); };
  EXPECT_EQ(run("open_macos_screen_recording_settings_cmd", core::Json::object()).body,
            core::envelope_error("该功能仅支持 macOS，请手动前往系统设置开启屏幕录制权限。"));
  fake("xdg-open");
  EXPECT_EQ(run("open_official_website_cmd", core::Json::object()).body, core::envelope_ok(core::Json(nullptr)));
  EXPECT_EQ(read_file(record("xdg-open")), "https://www.zelvik.work/\n");
  // A call without its required argument must stay unresolved, whereas the failure of the macOS
  // command above is read from the body.
  auto missing = run("open_external_url_cmd", core::Json::object());
  EXPECT_FALSE(missing.resolved);
}

// Clears the writer first, so the result does not depend on what ran earlier.
TEST(Clipboard, WritesTheTextUntrimmed) {
  set_clipboard_writer(nullptr);
  auto none = write_clipboard_text(" a ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "写入系统剪贴板失败: 没有可用的剪贴板（需要桌面窗口）");

  std::string got;
  // Captures got by reference, so this writer must be replaced or cleared before the test returns.
  set_clipboard_writer([&](const std::string& t) -> core::Status {
    got = t;
    return {};
  });
  EXPECT_TRUE(write_clipboard_text("  a  "));
  EXPECT_EQ(got, "  a  ");
  // Text of white space alone is refused, although white space around real text is kept.
  auto blank = write_clipboard_text("\n\t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "文本不能为空");

  set_clipboard_writer([](const std::string&) -> core::Status { return core::fail("display gone"); });
  auto failed = write_clipboard_text("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "写入系统剪贴板失败: display gone");
  set_clipboard_writer(nullptr);
}

}  // namespace
}  // namespace desktop_commands
