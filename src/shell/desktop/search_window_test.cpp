// The hidden search window for real: WebKitGTK under a private Xvfb, reading a local result page.

#include "shell/desktop/search_window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent/web/search_env_test_support.hpp"
#include "agent/web/web_test_support.hpp"
#include "agent/web/web_tools.hpp"
#include "shell/desktop/gtk_test_support.hpp"
#include "shell/desktop/render_policy.hpp"
#include "testing/require_tool.hpp"
#include "testing/scoped_env.hpp"
#include "testing/wait.hpp"

namespace {

using zv_testing::http_reply;

class HiddenSearchWindow : public agent::testing::WebTest {
 protected:
  void SetUp() override {
    ZV_REQUIRE_TOOL(shell::desktop::testing::gtk_ready(), "an X display (Xvfb)");
    agent::WebviewTimings t;
    t.after_open = std::chrono::milliseconds(300);
    t.before_title = t.between_polls = t.after_failed_eval = t.after_failed_title = std::chrono::milliseconds(200);
    t.polling = std::chrono::seconds(15);
    timings_.emplace(agent::testing::use_webview_timings(t));
    window_.emplace(agent::testing::use_search_window(shell::desktop::make_search_window()));
  }
  std::optional<agent::testing::SearchEnvScope> timings_, window_;

};

TEST_F(HiddenSearchWindow, ReadsTheRenderedResultPageInAWindowOfItsOwn) {
  // One hit comes from markup, one from the page's script; the third tells what the page can
  // reach: the bridge of the main page, and storage left by an earlier search.
  serve([](const std::string&) {
    return http_reply(200, R"(<!doctype html><html><head><title>results</title></head><body><ol id=r>
<li class="b_algo"><h2><a href="https://example.org/a">  First hit </a></h2><div class="b_caption"><p>first snippet</p></div></li>
</ol><script>
const seen = localStorage.getItem('seen');
localStorage.setItem('seen', 'yes');
document.getElementById('r').insertAdjacentHTML('beforeend',
  '<li class="b_algo"><h2><a href="/relative">Second hit</a></h2><p>from script</p></li>' +
  '<li class="b_algo"><h2><a href="https://example.org/c">Probe</a></h2><p>bridge=' +
  ('webkit' in window) + ' seen=' + seen + '</p></li>');
</script></body></html>)",
                      "Content-Type: text/html; charset=utf-8\r\n");
  });
  auto host = agent::search_env()->window;
  ASSERT_TRUE(host);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::vector<agent::SearchResult> expected = {
      {"First hit", "https://example.org/a", "first snippet"},
      {"Second hit", base + "/relative", "from script"},
      {"Probe", "https://example.org/c", "bridge=false seen=null"},
  };
  for (int run = 0; run < 2; ++run) {  // the second run sees nothing the first one stored
    auto hits = agent::webview_search(*host, "a b&c", 5);
    ASSERT_TRUE(hits) << hits.error().message;
    EXPECT_EQ(*hits, expected);
    EXPECT_FALSE(host->window_exists());
  }
  const auto sent = requests_to("/bing-cn/search?q=a+b%26c&count=10");
  EXPECT_EQ(sent.size(), 2u);
}

// The engine set up with the vendor without GL, then one search; the process ends with code 0
// when it read the page's one hit.
[[noreturn]] void search_with_no_gl() {
  const auto& engine = shell::desktop::prepare_engine_environment(false, ZELVIK_NULL_EGL_FILE);
  if (engine.sandbox_folder.empty()) {
    std::fprintf(stderr, "the engine was not given the vendor without GL\n");
    std::_Exit(2);
  }
  auto hits = agent::webview_search(*agent::search_env()->window, "q", 5);
  const std::vector<agent::SearchResult> expected = {{"Only hit", "https://example.org/a", "its snippet"}};
  if (!hits) std::fprintf(stderr, "%s\n", hits.error().message.c_str());
  std::fflush(stderr);
  std::_Exit(hits && *hits == expected ? 0 : 1);
}

// Where the web processes get the program's EGL vendor without GL (no GPU, no compositor), the
// search's own context shows its web process the vendor too: without it that process would stop
// at its start ("Could not create default EGL display") and no page would ever be read. Run in a
// process of its own, whose engine is set up that way from the start.
TEST_F(HiddenSearchWindow, ReadsPagesWhenTheWebProcessesHaveNoGl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  serve([](const std::string&) {
    return http_reply(200, R"(<!doctype html><html><head><title>results</title></head><body><ol>
<li class="b_algo"><h2><a href="https://example.org/a">Only hit</a></h2><div class="b_caption"><p>its snippet</p></div></li>
</ol></body></html>)",
                      "Content-Type: text/html; charset=utf-8\r\n");
  });
  zv_testing::ScopedEnvOverride software("LIBGL_ALWAYS_SOFTWARE", "1");  // drawn by the processor on any machine
  EXPECT_EXIT(search_with_no_gl(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HiddenSearchWindow, APageThatNeverHandsBackMovesOnToTheNextEngine) {
  agent::WebviewTimings t;
  t.after_open = t.before_title = t.between_polls = std::chrono::milliseconds(100);
  t.polling = std::chrono::milliseconds(800);
  const auto timings = agent::testing::use_webview_timings(t);
  // No hits: the hand-back of an empty list counts as none, until the polling time is up.
  serve([](const std::string&) {
    return http_reply(200, "<html><head><title>still</title></head><body>nothing</body></html>",
                      "Content-Type: text/html\r\n");
  });
  // The search's own times are short here, so each page is let in before they start to run: a
  // busy machine may take longer to load a page than all of them together.
  class OpenedOnceLoaded final : public agent::SearchWindowHost {
   public:
    OpenedOnceLoaded(agent::SearchWindowHost& real, std::function<std::size_t()> requests)
        : real_(real), requests_(std::move(requests)) {}
    bool window_exists() override { return real_.window_exists(); }
    core::Status open(const std::string& url) override {
      const std::size_t before = requests_();
      auto opened = real_.open(url);
      if (opened) zv_testing::until([&] { return requests_() > before; });
      return opened;
    }
    core::Status evaluate(const std::string& script) override { return real_.evaluate(script); }
    core::Result<std::string> title() override { return real_.title(); }
    void close() override { real_.close(); }

   private:
    agent::SearchWindowHost& real_;
    std::function<std::size_t()> requests_;
  } host(*agent::search_env()->window, [this] { return server.requests().size(); });
  auto hits = agent::webview_search(host, "q", 5);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().message, "Google WebView 搜索未提取到结果");
  EXPECT_EQ(requests_to("/baidu/s?wd=q").size(), 1u);
  EXPECT_EQ(requests_to("/google/search?q=q").size(), 1u);
}

}  // namespace
