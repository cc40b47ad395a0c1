// The real program under Xvfb: the window loads the embedded page, a page script makes round
// trips through the bridge (commands, a rejection, the ACL, events), the view is captured as a
// PNG, and closing the main window without a tray host ends the process with code 0.
//
// The run's files stay in desktop-smoke/ beside the test binary, so the screenshot can be looked at.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

using zv_testing::read_file;

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) | (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

const core::Json& at(const core::Json& obj, std::string_view key) {
  static const core::Json null;
  const core::Json* v = obj.find(key);
  return v ? *v : null;
}

bool tools_missing(std::string& which) {
  for (const char* tool : {"xvfb-run", "Xvfb", "dbus-run-session"})
    if (!on_path(tool)) {
      which = tool;
      return true;
    }
  return false;
}

// Runs the program once in a fresh session bus and X server; returns its exit code.
int run_program(const fs::path& out, bool with_tray_host) {
  fs::remove_all(out);
  fs::create_directories(out / "home");

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    bool drop = false;
    for (std::string_view prefix : {"HOME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=",
                                    "ZELVIK_", "TERMINAL="})
      drop = drop || kv.starts_with(prefix);
    if (!drop) env.emplace_back(kv);
  }
  const fs::path home = out / "home";
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("ZELVIK_TEST_COMMANDS=1");
  env.push_back("ZELVIK_DESKTOP_SMOKE=" + out.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {"dbus-run-session", "--"};
  if (with_tray_host) args.emplace_back(ZELVIK_TRAY_HOST_STUB);
  for (const char* a : {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", ZELVIK_BINARY}) args.emplace_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(DesktopSmoke, WindowBridgeEventsAndScreenshot) {
  std::string missing;
  if (tools_missing(missing))
    GTEST_SKIP() << "desktop smoke test skipped: `" << missing << "` is not installed (apt-get install xvfb xauth dbus)";
  const fs::path out = fs::absolute("desktop-smoke");
  const fs::path home = out / "home";
  EXPECT_EQ(run_program(out, false), 0) << "closing the main window without a tray host ends the process with code 0";

  auto bridge = core::parse_json(read_file(out / "bridge.json"));
  ASSERT_TRUE(bridge) << read_file(out / "bridge.json");
  EXPECT_EQ(at(*bridge, "transport"), core::Json(true));
  // A command round trip, with text that must survive every hop unchanged.
  EXPECT_EQ(at(*bridge, "echo").dump(),
            R"({"ok":{"ok":true,"data":"泽维克 \"</script>\" )" "\u2028" R"(","error":null}})");
  EXPECT_EQ(at(*bridge, "unknown").dump(), R"({"err":"Command no_such_command not found"})");
  EXPECT_EQ(at(*bridge, "refused").dump(), R"({"err":"Command plugin:window|hide not allowed by ACL"})");
  EXPECT_EQ(at(*bridge, "size").dump(), R"({"ok":{"width":1200,"height":800}})");
  EXPECT_EQ(at(*bridge, "title").dump(), R"({"ok":"泽维克工作台"})");
  // Events from a command and over the page bus reach the page's listeners.
  EXPECT_EQ(at(*bridge, "event").dump(), R"({"text":"</script>'\"","n":7})");
  EXPECT_EQ(at(*bridge, "emit").dump(), R"({"ok":null})");
  EXPECT_EQ(at(*bridge, "bus").dump(), R"([1,"two"])");
  EXPECT_TRUE(at(at(*bridge, "badEvent"), "err").is_string());
  // Xvfb's one screen, in physical pixels.
  const core::Json& monitors = at(at(*bridge, "monitors"), "ok");
  ASSERT_TRUE(monitors.is_array() && monitors.size() == 1) << at(*bridge, "monitors").dump();
  EXPECT_EQ(at(monitors.items()[0], "size").dump(), R"({"width":1600,"height":1000})");
  // No notification service in the test session: a clear refusal, not a hang.
  const core::Json& notify = at(at(*bridge, "notify"), "err");
  ASSERT_TRUE(notify.is_string()) << at(*bridge, "notify").dump();
  EXPECT_TRUE(notify.as_string().starts_with("发送系统通知失败")) << notify.as_string();
  EXPECT_EQ(at(*bridge, "version").dump(), R"({"ok":"0.1.43"})");
  // The clipboard command runs on the command thread and hands the text to the GTK thread.
  EXPECT_EQ(at(*bridge, "clipboard").dump(), R"({"ok":{"ok":true,"data":null,"error":null}})");
  // The page's policy is enforced in the window: no eval in production.
  EXPECT_EQ(at(*bridge, "evalBlocked"), core::Json(true));

  auto closed = core::parse_json(read_file(out / "close.json"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->dump(), R"({"tray":false,"hidden":false,"quit":true,"shown_again":true})");

  // A PNG of the whole view.
  std::string png = read_file(out / "window.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(be32(png, 16), 1200u);
  EXPECT_EQ(be32(png, 20), 800u);

  // Browser data went to the identifier's folders.
  EXPECT_TRUE(fs::is_directory(home / "data" / "work.zelvik"));
  EXPECT_TRUE(fs::is_directory(home / "cache" / "work.zelvik"));
}

TEST(DesktopSmoke, WithATrayHostClosingOnlyHides) {
  std::string missing;
  if (tools_missing(missing))
    GTEST_SKIP() << "desktop smoke test skipped: `" << missing << "` is not installed (apt-get install xvfb xauth dbus)";
  const fs::path out = fs::absolute("desktop-smoke-tray");
  ASSERT_EQ(run_program(out, true), 0);
  auto closed = core::parse_json(read_file(out / "close.json"));
  ASSERT_TRUE(closed) << read_file(out / "close.json");
  EXPECT_EQ(closed->dump(), R"({"tray":true,"hidden":true,"quit":false,"shown_again":true})");
  EXPECT_TRUE(fs::is_regular_file(out / "home" / "cache" / "work.zelvik" / "tray" / "zelvik-tray.png"));
}

}  // namespace
