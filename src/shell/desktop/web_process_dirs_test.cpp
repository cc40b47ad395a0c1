#include "shell/desktop/web_process_dirs.hpp"

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_home.hpp"

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;

TEST(WebProcessDirs, TheRuntimeFolderGlibUsesAndWhetherTheEnginesSandboxCanHoldIt) {
  struct Case {
    RuntimeDirFacts facts;
    std::string uses;
    bool breaks;
  };
  const Case cases[] = {
      {{"/run/user/1000", "/var/tmp/c", "/var/tmp/h"}, "/run/user/1000", false},
      {{"", "", "/var/tmp/clone/home"}, "/var/tmp/clone/home/.cache", true},
      {{"", "/var/tmp/cache", "/home/u"}, "/var/tmp/cache", true},
      {{"", "cache", "/home/u"}, "/home/u/.cache", false},  // a relative XDG folder counts as unset
      {{"/var/run/user/0", "", "/root"}, "/var/run/user/0", true},
      {{"/var/tmp", "", "/root"}, "/var/tmp", true},
      {{"/var/tmp/", "", "/root"}, "/var/tmp/", true},
      {{"/var/tmpfoo/run", "", "/root"}, "/var/tmpfoo/run", false},
      {{"", "", "/tmp/clone/home"}, "/tmp/clone/home/.cache", false},
      {{"", "", "/home/u"}, "/home/u/.cache", false},
      // The engine's sockets in it must fit a socket address: 80 bytes are the most.
      {{"/" + std::string(79, 'r'), "", "/root"}, "/" + std::string(79, 'r'), false},
      {{"/" + std::string(80, 'r'), "", "/root"}, "/" + std::string(80, 'r'), true},
      {{"", "", "/srv/builds/a-checkout-of-the-project/build/src/shell/desktop_test_run/smoke-home"},
       "/srv/builds/a-checkout-of-the-project/build/src/shell/desktop_test_run/smoke-home/.cache", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_dir_glib_uses(c.facts), c.uses);
    EXPECT_EQ(runtime_dir_breaks_web_sandbox(c.uses), c.breaks) << c.uses;
  }
}

TEST(WebProcessDirs, AnOwnRuntimeFolderIsMadeClosedAndOneThatIsNotOursIsRefused) {
  zv_testing::TempDir base;
  const uid_t uid = ::getuid();
  auto made = own_runtime_dir(base.path().string(), uid);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, (base.path() / ("zelvik-runtime-" + std::to_string(uid))).string());
  struct stat st{};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Found again as it was left: taken.
  EXPECT_TRUE(own_runtime_dir(base.path().string(), uid));

  // Open to others, or a link put in its place: refused, never used.
  ::chmod(made->c_str(), 0755);
  EXPECT_FALSE(own_runtime_dir(base.path().string(), uid));
  fs::remove(*made);
  fs::create_directories(base.path() / "elsewhere");
  fs::create_directory_symlink(base.path() / "elsewhere", *made);
  auto linked = own_runtime_dir(base.path().string(), uid);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("不是目录"), std::string::npos) << linked.error().message;
  // Another user's folder of that name (as root, hand it to nobody).
  if (uid == 0) {
    fs::remove(*made);
    fs::create_directory(*made);
    ::chmod(made->c_str(), 0700);
    ASSERT_EQ(::chown(made->c_str(), 65534, 65534), 0);
    auto theirs = own_runtime_dir(base.path().string(), uid);
    ASSERT_FALSE(theirs);
    EXPECT_NE(theirs.error().message.find("属于其他用户"), std::string::npos) << theirs.error().message;
  }
}

// A fatal error of the UI libraries ends the program with code 1 and a sentence, not an abort; other
// messages pass through.
TEST(WebProcessDirsDeathTest, AFatalUiErrorEndsWithASentenceAndCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        end_with_a_sentence_on_fatal_ui_errors();
        g_warning("only a warning");
        g_error("Failed to fully launch dbus-proxy: Child process exited with code 1");
      },
      ::testing::ExitedWithCode(1),
      "桌面窗口无法继续运行，程序退出：图形界面库报告了致命错误（.*Failed to fully launch dbus-proxy");
}

}  // namespace
}  // namespace shell::desktop
