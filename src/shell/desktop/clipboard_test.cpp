// The clipboard tools on the real X clipboard: a private Xvfb, the GTK loop on its own thread,
// and xclip as the other program on the desktop.

#include "shell/desktop/clipboard.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "agent/tools.hpp"
#include "shell/desktop/gtk_test_support.hpp"
#include "shell/desktop/main_loop.hpp"
#include "testing/wait.hpp"
#include "testing/require_tool.hpp"

namespace {

using agent::tool_result_failure;
using agent::tool_text_result;

constexpr const char* kNoText =
    "读取剪贴板失败: The clipboard contents were not available in the requested format or the clipboard is empty.";
constexpr const char* kHeld = "The native clipboard is not accessible due to being held by another party.";

bool have_xclip() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

// What another program reads from the clipboard as text; nothing when it gets no text.
std::optional<std::string> xclip_read(const char* target = "UTF8_STRING") {
  const std::string cmd = std::string("xclip -o -selection clipboard -t ") + target + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

// Another program owning the clipboard with data of one target, until it is dropped (the
// clipboard then has no owner) or another owner takes over.
class ForeignOwner {
 public:
  ForeignOwner(const std::string& data, const char* target) {
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
      ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    for (std::size_t off = 0; off < data.size();) {
      const ssize_t n = ::write(in[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Owned once another reader is served what was put there.
    ok_ = zv_testing::until([&] { return xclip_read(target) == data; });
  }
  ~ForeignOwner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

class DesktopClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_TOOL(shell::desktop::testing::gtk_ready(), "an X display (Xvfb)");
    ZV_REQUIRE_TOOL(have_xclip(), "xclip");
    shell::desktop::install_tool_clipboard();
  }
  void TearDown() override { shell::desktop::remove_tool_clipboard(); }

  static agent::ToolResult call(std::string_view name, const core::Json& args = core::Json::object()) {
    return agent::execute_tool(name, args.dump(), agent::ToolExecutionContext{});
  }

  static agent::ToolResult write_tool(const std::string& text) {
    return call("write_clipboard", core::Json::object({{"text", text}}));
  }

};

TEST_F(DesktopClipboard, WritesTheSystemClipboardAndReadsItBack) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"你好，泽维克 ✓\n第二行 🙂", 37},
      {"plain text", 10},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(write_tool(text), tool_text_result(fmt::format("已写入剪贴板，共 {} 字节", bytes)));
    EXPECT_EQ(xclip_read(), text) << "another program sees the written text";
    EXPECT_EQ(call("read_clipboard"), tool_text_result(text));
  }
  EXPECT_EQ(write_tool(""), tool_text_result("已写入剪贴板，共 0 字节"));
  EXPECT_EQ(call("read_clipboard"), tool_text_result("剪贴板为空"));
}

TEST_F(DesktopClipboard, ReadsWhatAnotherProgramOwnsAndFailsWithoutText) {
  {
    ForeignOwner owner("别的程序复制的文字\r\nsecond line", "UTF8_STRING");
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(call("read_clipboard"), tool_text_result("别的程序复制的文字\r\nsecond line")) << "bytes as the owner gave them";
  }
  {
    ForeignOwner image(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(call("read_clipboard"), tool_result_failure(kNoText)) << "only an image";
  }
  // The owner is gone: nobody holds the clipboard.
  ASSERT_TRUE(zv_testing::until([] { return !xclip_read("TARGETS"); }));
  EXPECT_EQ(call("read_clipboard"), tool_result_failure(kNoText));
  // Writing takes the clipboard back from nobody.
  EXPECT_TRUE(write_tool("again").success);
  EXPECT_EQ(call("read_clipboard").output, "again");
}

TEST_F(DesktopClipboard, ABusyLoopFailsTheToolsInsteadOfHoldingThem) {
  ASSERT_TRUE(write_tool("before").success);
  // The GTK loop is held until both tools have answered (a minute at most, so that a tool that
  // holds on cannot hold the test for good): an answer while it is held is one that did not wait
  // for the loop.
  struct Hold {
    std::promise<void> held, release;
  };
  auto hold = std::make_shared<Hold>();
  auto holding = hold->held.get_future();
  shell::desktop::post_main([hold] {
    hold->held.set_value();
    hold->release.get_future().wait_for(std::chrono::minutes(1));
  });
  ASSERT_TRUE(zv_testing::ready_within(holding));
  auto read = std::async(std::launch::async, [] { return call("read_clipboard"); });
  auto late = std::async(std::launch::async, [] { return write_tool("late"); });
  const auto read_answer = read.get();
  const auto late_answer = late.get();
  hold->release.set_value();
  EXPECT_EQ(read_answer, tool_result_failure(std::string("读取剪贴板失败: ") + kHeld));
  EXPECT_EQ(late_answer, tool_result_failure(std::string("写入剪贴板失败: ") + kHeld));
  // Once the loop is free again, the write reported as failed has not landed after all.
  EXPECT_EQ(call("read_clipboard"), tool_text_result("before"));
  EXPECT_EQ(xclip_read(), "before");
}

}  // namespace
