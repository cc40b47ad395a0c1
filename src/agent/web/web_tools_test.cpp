/*
 * Runs the two web tools and the searches behind them against the fixture's local server, and
 * compares the result text and the recorded requests with expected values. A test usually sets a
 * handler with serve, saves settings if it needs a key, calls the tool, then looks at what the
 * server received. The fixtures hold scopes that swap out endpoints, browsers, the hidden window
 * or its timings while a test lives. The webview tests call webview_search directly with a
 * scripted window, so no page is loaded there. Many expectations are whole texts, so changed
 * wording or JSON layout in the tools has to be changed here too.
 */
#include "agent/web/web_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>

#include "agent/web/search_env_test_support.hpp"
#include "agent/web/web_test_support.hpp"
#include "testing/require_tool.hpp"
#include "core/clock.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"
#include "testing/wait.hpp"

namespace {

using agent::SearchResult;
using agent::ToolResult;
using agent::testing::request_line;
using agent::testing::web_fixture;
using zv_testing::body_of;
using zv_testing::http_reply;

// An expected advice text is this head, the failed steps joined by "；", kAdviceTail and then
// empty_response. A step usually reads "name: reason", as in "搜狗: 未返回任何结果".
const std::string kAdviceHead = "搜索未返回结果（";
// Begins with the bracket that closes the one opened in kAdviceHead, and ends with the blank line
// that sets the advice apart from the JSON after it.
const std::string kAdviceTail =
    "）。建议：1) 尝试不同的搜索关键词；2) 换一种搜索模式（mode）重试；3) 使用 web_fetch 直接访问已知网站获取信息。\n\n";

// Spelled out by hand instead of calling write_search_response, so the advice tests don't take
// their expected JSON from the code they check. WriteSearchResponseShape ties the two together.
std::string empty_response(const std::string& query) {
  return "{\n  \"query\": " + core::json_quote(query) + ",\n  \"total_results\": 0,\n  \"results\": []\n}";
}

// With neither browser nor window on offer, a search ends the same way whatever is installed on
// the machine running the tests.
class WebSearchTool : public agent::testing::WebTest {
 protected:
  // An empty candidate list makes the headless step fail with its "no local browser" text. The
  // test that wants a real browser lays its own scope over this one.
  agent::testing::NetEnvScope no_browsers_ = agent::testing::use_browser_candidates(std::vector<std::filesystem::path>{});
  // A null host stands for a shell that has not started yet, which is the case
  // WebviewBeforeTheShellIsUp checks.
  agent::testing::SearchEnvScope no_window_ = agent::testing::use_search_window(nullptr);
  // Every engine answers with a page without hits unless the test says otherwise.
  static std::string nothing(const std::string&) { return http_reply(200, "<html><body>nothing</body></html>"); }
};

// Text that is not JSON gets the parser's failure, with a detail after the prefix. Valid JSON
// without a usable query gets one fixed failure instead.
TEST_F(WebSearchTool, BadArguments) {
  EXPECT_TRUE(agent::execute_web_search_tool("{query").error->starts_with("解析参数失败: "));
  // In turn: no key, only whitespace (empty once trimmed), a number, an array and a bare string.
  // The last two show that the top level must be an object.
  for (const char* args : {R"({})", R"({"query":"  \t "})", R"({"query":5})", R"(["q"])", R"("q")"})
    EXPECT_EQ(agent::execute_web_search_tool(args), agent::tool_result_failure("缺少必要参数 query")) << args;
  // Bad arguments are turned down before any engine is asked.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebSearchTool, WriteSearchResponseShape) {
  EXPECT_EQ(agent::write_search_response("q", {{"T \"1\"", "https://a/", "中文"}}),
            "{\n  \"query\": \"q\",\n  \"total_results\": 1,\n  \"results\": [\n    {\n      \"title\": \"T \\\"1\\\"\",\n"
            "      \"url\": \"https://a/\",\n      \"content\": \"中文\"\n    }\n  ]\n}");
  EXPECT_EQ(agent::write_search_response("q", {}), empty_response("q"));
}

// Reads the limit from the count parameter of the Bing request, where both the cap and the default
// can be seen.
TEST_F(WebSearchTool, MaxResultsAndQueryAsTheEnginesSeeThem) {
  serve([](const std::string& req) {
    if (request_line(req).find("/bing-cn/") != std::string::npos) return http_reply(200, web_fixture("bing.html"));
    return nothing(req);
  });
  struct Case {
    const char* max;
    // 25 is capped to 10, and 3 passes unchanged. 2.5, -1, the quoted "5" and null are not
    // non-negative integers, so they become the default 5. 0 is a valid value and is sent as 0,
    // not replaced by the default.
    const char* count;
  } cases[] = {{"25", "10"}, {"3", "3"}, {"2.5", "5"}, {"-1", "5"}, {"\"5\"", "5"}, {"null", "5"}, {"0", "0"}};
  for (const auto& c : cases) {
    // The max text is pasted in unquoted, which lets the table hold JSON values of other types,
    // such as null or a string with its own quotes.
    const std::string args = std::string(R"({"query":"  rust async ","mode":"bing","max_results":)") + c.max + "}";
    const ToolResult r = agent::execute_web_search_tool(args);
    ASSERT_TRUE(r.success) << args;
    // The server's record grows over the whole loop, so the last entry is the one that belongs to
    // this case.
    const auto sent = requests_to("/bing-cn/search");
    // The space after the count ends the URL in the request line; without it, an expected 1 would
    // also match 10. The query shows that the outer blanks are trimmed and the inner one is sent
    // as a plus.
    EXPECT_NE(request_line(sent.back()).find(std::string("?q=rust+async&count=") + c.count + " "), std::string::npos)
        << c.max << ": " << request_line(sent.back());
    if (std::string(c.max) == "0") {
      // No page reader keeps anything, so Bing ends with its failure and the advice text.
      EXPECT_TRUE(r.output.starts_with(kAdviceHead + "Bing: Bing 搜索失败: ")) << r.output;
    } else {
      EXPECT_TRUE(r.output.starts_with("{\n  \"query\": \"rust async\",")) << r.output;
    }
  }
}

// Mode names are matched by exact case, so "Bing" is as unknown as "google", and values that are
// not strings count as unknown too. Output that names DuckDuckGo and then Bing shows that the
// cascade ran rather than a single engine.
TEST_F(WebSearchTool, ModesOtherThanTheSevenRunTheCascade) {
  serve(nothing);
  for (const char* mode : {R"("Bing")", R"("google")", "7", "null"}) {
    const ToolResult r = agent::execute_web_search_tool(std::string(R"({"query":"x","mode":)") + mode + "}");
    ASSERT_TRUE(r.success);
    EXPECT_TRUE(r.output.starts_with(kAdviceHead + "DuckDuckGo: 未返回任何结果；Bing: ")) << mode << r.output;
  }
}

TEST_F(WebSearchTool, CascadeFailureNamesEveryStepInOrder) {
  serve(nothing);
  // Bing's failure text names the global site's address without the query, though the China site
  // is asked as well.
  const std::string bing_base = "http://127.0.0.1:" + std::to_string(server.port()) + "/bing-global/search";
  const ToolResult r = agent::execute_web_search_tool(R"({"query":"x"})");
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, kAdviceHead + "DuckDuckGo: 未返回任何结果；Bing: Bing 搜索失败: " + bing_base +
                          " 返回页面但未解析到搜索结果（可能被 CAPTCHA 拦截）；搜狗: 未返回任何结果；Headless 浏览器: "
                          "未找到本地 Chromium 系浏览器" + kAdviceTail + empty_response("x"));
  // No key has been saved, so Tavily is passed over: it gets no request and no entry in the advice
  // text.
  EXPECT_TRUE(requests_to("/tavily").empty());
}

// An HTTP 500 from DuckDuckGo doesn't end the search, while hits from Bing do: Sogou, next in
// order, is never asked.
TEST_F(WebSearchTool, CascadeStopsAtTheFirstEngineWithHits) {
  serve([](const std::string& req) {
    const std::string line = request_line(req);
    if (line.find("/ddg-") != std::string::npos) return http_reply(500, "down");
    if (line.find("/bing-cn/") != std::string::npos) return http_reply(200, web_fixture("bing.html"));
    return nothing(req);
  });
  const ToolResult r = agent::execute_web_search_tool(R"({"query":"rust"})");
  ASSERT_TRUE(r.success);
  // 5 is the limit used when the arguments have no max_results.
  EXPECT_EQ(r.output, agent::write_search_response("rust", *agent::parse_bing_results(web_fixture("bing.html"), 5)));
  EXPECT_TRUE(requests_to("/sogou").empty());
}

// Both calls run in one process with the settings file rewritten between them, so a key cached at
// the first call would make the second one fail.
TEST_F(WebSearchTool, TavilyKeyIsReadAtEachCall) {
  serve([](const std::string& req) {
    if (request_line(req).find("/tavily/") != std::string::npos)
      return http_reply(200, R"({"results":[{"title":"t","url":"u","content":"c"}]})");
    return nothing(req);
  });
  save_settings([](settings::ZelvikConfig& c) { c.general.tavily_api_key = "   "; });
  // A key of blanks counts as no key. Asking for Tavily by name is then a real failure, unlike a
  // search without hits, which is a success with advice.
  EXPECT_EQ(agent::execute_web_search_tool(R"({"query":"x","mode":"tavily"})"),
            agent::tool_result_failure("Tavily 模式需要配置 API Key（设置 → 通用 → Tavily API Key）"));
  EXPECT_TRUE(server.requests().empty());

  save_settings([](settings::ZelvikConfig& c) { c.general.tavily_api_key = "tvly-new"; });
  // No mode is given here: once a key is set, the automatic cascade begins with Tavily, and the
  // single recorded request shows that its hits end the search.
  const ToolResult r = agent::execute_web_search_tool(R"({"query":"x"})");
  EXPECT_EQ(r, agent::tool_text_result(agent::write_search_response("x", {{"t", "u", "c"}})));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(body_of(server.requests()[0]).find("\"api_key\":\"tvly-new\""), std::string::npos);
}

// Each path but Sogou's would answer with Bing hits, so a fallback to another engine would show up
// in the output.
TEST_F(WebSearchTool, SingleEngineModesDoNotFallBack) {
  serve([](const std::string& req) {
    if (request_line(req).find("/sogou/") != std::string::npos) return http_reply(403, "no");
    return http_reply(200, web_fixture("bing.html"));
  });
  const ToolResult r = agent::execute_web_search_tool(R"({"query":"x","mode":"sogou"})");
  EXPECT_EQ(r.output, kAdviceHead + "搜狗: 搜狗搜索返回 HTTP 403" + kAdviceTail + empty_response("x"));
  // One request in all: the 403 is neither retried nor followed by another engine.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The missing window is reported as advice in a successful result, and its message stands alone
// without a "name: " in front.
TEST_F(WebSearchTool, WebviewBeforeTheShellIsUp) {
  const ToolResult r = agent::execute_web_search_tool(R"({"query":"x","mode":"webview"})");
  EXPECT_EQ(r, agent::tool_text_result(kAdviceHead + "WebView 不可用（AppHandle 未初始化）" + kAdviceTail + empty_response("x")));
}

// A scripted stand-in for the shell's hidden window.
class ScriptedWindow : public agent::SearchWindowHost {
 public:
  std::deque<std::string> titles;  // one per title read; empty: "Search"
  std::vector<std::string> opened;
  // Counts each close call, including the one for a window left over from before the search.
  int closes = 0;
  bool exists = false;
  bool fail_open = false;
  bool window_exists() override { return exists; }
  // A failed open records no URL and leaves exists as it was, so opened lists only the windows
  // that were really opened.
  core::Status open(const std::string& url) override {
    if (fail_open) return core::fail("no display");
    opened.push_back(url);
    exists = true;
    return {};
  }
  // Accepts a script without running it; what the page "answers" comes only from the titles queue.
  core::Status evaluate(const std::string&) override { return {}; }
  // Hands out the scripted titles one per read. Once they run out, it keeps returning a title
  // without the result prefix, so an engine with no script ends without hits.
  core::Result<std::string> title() override {
    if (titles.empty()) return std::string("Search");
    std::string t = titles.front();
    titles.pop_front();
    return t;
  }
  void close() override {
    ++closes;
    exists = false;
  }
};

// Uses the server fixture for its endpoints, so the engine URLs that the window records have known
// local paths.
class WebviewSearch : public agent::testing::WebTest {
 protected:
  // All pauses are zero, so no test waits for a page that never loads. Polling keeps 50 ms, which
  // leaves time for several title reads; HandBackThroughTheTitle needs four for one engine.
  static agent::WebviewTimings short_timings() {
    agent::WebviewTimings t;
    t.after_leftover_close = t.after_open = t.after_failed_eval = t.before_title = t.after_failed_title =
        t.between_polls = t.after_close = std::chrono::milliseconds(0);
    t.polling = std::chrono::milliseconds(50);
    return t;
  }
  agent::testing::SearchEnvScope timings_ = agent::testing::use_webview_timings(short_timings());
};

// Follows one engine from clearing a leftover window to the hits handed back, cut to the limit.
TEST_F(WebviewSearch, HandBackThroughTheTitle) {
  ScriptedWindow w;
  w.exists = true;  // left over by an abandoned call
  // The first three titles must not end the polling: one has no prefix, one carries an empty list,
  // and one holds an item with only a title. The fourth has three full hits, of which the limit of
  // 2 keeps the first two.
  w.titles = {"Search", "__SEARCH_RESULT__[]", "__SEARCH_RESULT__[{\"title\":\"a\"}]",
              R"(__SEARCH_RESULT__[{"title":"1","url":"u1","content":""},{"title":"2","url":"u2","content":""},)"
              R"({"title":"3","url":"u3","content":""}])"};
  auto hits = agent::webview_search(w, "a b&c", 2);
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(*hits, (std::vector<SearchResult>{{"1", "u1", ""}, {"2", "u2", ""}}));
  EXPECT_EQ(w.closes, 2);  // the leftover, then its own
  // A single opened window proves that all four titles were read for the first engine, without
  // moving on to Baidu.
  ASSERT_EQ(w.opened.size(), 1u);
  // The ampersand is sent as %26, so it stays part of the query instead of starting a new
  // parameter. The page is asked for 10 results even though the caller wants 2.
  EXPECT_TRUE(w.opened[0].ends_with("/bing-cn/search?q=a+b%26c&count=10")) << w.opened[0];
}

// With no scripted titles, each of the three engines opens its window, finds nothing and closes it
// again. Only the last engine's error reaches the caller.
TEST_F(WebviewSearch, EachEngineInTurnThenTheLastError) {
  ScriptedWindow w;
  auto none = agent::webview_search(w, "q", 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Google WebView 搜索未提取到结果");
  ASSERT_EQ(w.opened.size(), 3u);
  EXPECT_NE(w.opened[1].find("/baidu/s?wd=q&rn=10"), std::string::npos);
  EXPECT_NE(w.opened[2].find("/google/search?q=q&num=10"), std::string::npos);
  EXPECT_EQ(w.closes, 3);
  // Now no engine can open a window; the error is again Google's, with the window's own message at
  // its end.
  w.fail_open = true;
  EXPECT_EQ(agent::webview_search(w, "q", 5).error().message, "Google WebView 创建失败: no display");
}

// One server plays both the reader service, under /jina/, and the target site, so handlers tell
// the two apart by the request line.
class Fetch : public agent::testing::WebTest {
 protected:
  agent::testing::NetEnvScope no_browsers_ = agent::testing::use_browser_candidates(std::vector<std::filesystem::path>{});
  // Builds the arguments with the JSON library, so a URL with quotes or backslashes would still
  // arrive intact.
  ToolResult fetch(const std::string& url) {
    return agent::execute_web_fetch_tool(core::Json::object({{"url", url}}).dump());
  }
  std::string page(const std::string& path) { return server.url(path); }
};

TEST_F(Fetch, BadArguments) {
  EXPECT_TRUE(agent::execute_web_fetch_tool("nope").error->starts_with("解析参数失败: "));
  // The last case holds a URL, but in an array: only an object's url member counts.
  for (const char* args : {R"({"url":"   "})", R"({"url":3})", R"({})", R"(["http://x"])"})
    EXPECT_EQ(agent::execute_web_fetch_tool(args), agent::tool_result_failure("缺少必要参数 url")) << args;
}

TEST_F(Fetch, ReaderServiceFirst) {
  std::string markdown(20000, 'm');
  // Three letters give way to three characters that take seven bytes, making 20000 characters in
  // 20004 bytes. Cutting by bytes and cutting by characters would therefore give different texts.
  markdown.replace(0, 3, "中文 ");
  serve([&](const std::string&) { return http_reply(200, markdown, "Content-Type: text/markdown; charset=utf-8\r\n"); });
  // The blanks around the key must be gone from the Authorization header checked below, as must
  // those around the URL from the body.
  save_settings([](settings::ZelvikConfig& c) { c.general.jina_api_key = " jina-key "; });
  const ToolResult r = fetch("  https://example.com/a  ");
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, std::string(core::utf8_prefix(markdown, 8192)));
  const auto sent = requests_to("POST /jina/");
  // A usable answer is taken at the first try, without a second request to the reader.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body_of(sent[0]), R"({"url":"https://example.com/a"})");
  EXPECT_EQ(zv_testing::header_lines(sent[0], "Authorization"), std::vector<std::string>{"Authorization: Bearer jina-key"});
  EXPECT_EQ(zv_testing::header_lines(sent[0], "X-Return-Format"), std::vector<std::string>{"X-Return-Format: markdown"});
  EXPECT_EQ(zv_testing::header_lines(sent[0], "X-Timeout"), std::vector<std::string>{"X-Timeout: 15"});
}

TEST_F(Fetch, BlockPagesAreRetriedThenThePageItselfIsRead) {
  serve([&](const std::string& req) {
    // Upper and lower case are mixed and blanks surround the text, so recognising a block page
    // can't depend on exact spelling.
    if (request_line(req).find("/jina/") != std::string::npos) return http_reply(200, "  ACCESS Denied by site ");
    return http_reply(200, "<html><body><h1>Title</h1><p>Body text</p><script>x()</script></body></html>");
  });
  save_settings([](settings::ZelvikConfig& c) { c.general.jina_api_key = "  "; });
  // The pause before the second try is on the program's clock: the test moves it on.
  auto clock = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{});
  // Must be in place before the fetch starts, or its pause would run on real time and never show
  // up as a pending wait.
  core::set_clock(clock);
  // The fetch blocks in its pause until the clock moves, so it needs its own thread while this one
  // moves the clock.
  auto fetching = std::async(std::launch::async, [&] { return fetch(page("/article")); });
  // A pending wait means the first try is over and the pause has begun. Moving the clock before
  // that could leave the fetch waiting for a time that never comes.
  ASSERT_TRUE(zv_testing::until([] { return core::pending_clock_waits() == 1; }));
  EXPECT_EQ(requests_to("/jina/").size(), 1u);
  clock->advance(std::chrono::milliseconds(300));
  const ToolResult r = fetching.get();
  // Takes the fixed clock out again, so that later fetches don't wait on a clock nobody moves.
  core::set_clock(nullptr);
  EXPECT_EQ(r, agent::tool_text_result("Title\nBody text"));
  const auto reader = requests_to("/jina/");
  ASSERT_EQ(reader.size(), 2u);
  // A key of blanks sends no Authorization header at all, rather than an empty one.
  EXPECT_TRUE(zv_testing::header_lines(reader[0], "Authorization").empty());
  const auto direct = requests_to("GET /article");
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(zv_testing::header_lines(direct[0], "Accept"),
            std::vector<std::string>{"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"});

  // A longer answer is never taken for a block page.
  const std::string long_text = std::string(290, 'x') + " captcha";
  // The text is 290 + 8 = 298 characters long and contains "captcha", yet it comes back unchanged.
  serve([&](const std::string&) { return http_reply(200, long_text); });
  EXPECT_EQ(fetch(page("/other")), agent::tool_text_result(long_text));
}

// Two wordings: if both steps fail, both reasons are given; if the direct page loads but holds no
// readable text, only the reader's reason is quoted.
TEST_F(Fetch, FailureTexts) {
  serve([](const std::string& req) {
    if (request_line(req).find("/jina/") != std::string::npos) return http_reply(451, "legal");
    return http_reply(403, "forbidden");
  });
  EXPECT_EQ(fetch(page("/x")), agent::tool_result_failure("两种抓取方式均失败。Jina Reader: Jina Reader 返回 HTTP "
                                                          "451，内容可能被目标站点拒绝；直接抓取: 目标网站返回 HTTP 403，拒绝访问"));
  serve([](const std::string& req) {
    if (request_line(req).find("/jina/") != std::string::npos) return http_reply(200, " \n ");
    // Style and script contents don't count as text, so this page is empty to a reader despite its
    // 200.
    return http_reply(200, "<html><head><style>a{}</style></head><body><script>1</script></body></html>");
  });
  EXPECT_EQ(fetch(page("/x")), agent::tool_result_failure("无法从该 URL 获取有效内容。Jina Reader 错误: Jina Reader "
                                                          "返回空内容；直接抓取也未获得有效内容。"));
}

// A line break can't be part of a header value, so the reader request is never sent. That failure
// must count as the reader step's alone and leave the direct step to run.
TEST_F(Fetch, KeyThatCannotBeAHeaderStillLetsTheDirectStepRun) {
  serve([](const std::string&) { return http_reply(200, "<p>direct page</p>"); });
  save_settings([](settings::ZelvikConfig& c) { c.general.jina_api_key = "bad\nkey"; });
  const ToolResult r = fetch(page("/p"));
  EXPECT_EQ(r, agent::tool_text_result("direct page"));
  EXPECT_TRUE(requests_to("/jina/").empty());
}

TEST_F(Fetch, TheReaderServiceOnlyEverSeesPublicUrlsWithoutCredentials) {
  serve([](const std::string& req) {
    if (request_line(req).find("/jina/") != std::string::npos) return http_reply(200, "reader text");
    return http_reply(200, "<p>direct page</p>");
  });
  const std::string port = std::to_string(server.port());
  // The stand-in page at 127.0.0.1 counts as the outside world, so the recording shows that
  // each refusal comes from the URL's own form.
  for (const std::string& url :
       {"http://user:pw@127.0.0.1:" + port + "/x", "http://token@127.0.0.1:" + port + "/x",
        std::string("http://intranet/wiki"), std::string("http://printer.local/"), std::string("https://svc.internal/a"),
        std::string("http://nas.home.arpa/"), std::string("http://localhost:") + port + "/",
        std::string("http://10.0.0.8/"), std::string("http://192.168.1.1/"), std::string("http://[fd00::1]/"),
        std::string("http://[::ffff:0:7f00:1]:") + port + "/", std::string("http://169.254.169.254/latest/meta-data"),
        std::string("ftp://example.com/file")}) {
    // The result is ignored because many of these fetches fail anyway; what counts is that the
    // reader was not asked.
    fetch(url);
    EXPECT_TRUE(requests_to("/jina/").empty()) << url;
  }
  // The direct step still reads the credentialed stand-in page itself.
  EXPECT_EQ(fetch("http://user:pw@127.0.0.1:" + port + "/x"), agent::tool_text_result("direct page"));
  EXPECT_TRUE(requests_to("/jina/").empty());
  // A public page still goes to the reader first.
  EXPECT_EQ(fetch("https://example.com/a"), agent::tool_text_result("reader text"));
  // The record covers the whole test, so this one request is the public page's and none came from
  // the URLs above.
  EXPECT_EQ(requests_to("/jina/").size(), 1u);
}

TEST_F(Fetch, PrivateDestinationsAreNeverFetchedDirectly) {
  // Same loopback address as the fixture's server but a port that was not let through, so the
  // address guard has to refuse it.
  zv_testing::TestServer inner([](const std::string&) -> std::optional<std::string> { return http_reply(200, "<p>secret</p>"); });
  serve([](const std::string& req) {
    if (request_line(req).find("/jina/") != std::string::npos) return http_reply(500, "");
    // The first hop is allowed, since it is the fixture's own port. The refusal must therefore
    // come from checking the redirect's target as well as the URL that was asked for.
    return http_reply(302, "", "Location: http://localhost:1/\r\n");
  });
  for (const std::string& url : {inner.url("/"), page("/redirect"), std::string("file:///etc/passwd")}) {
    const ToolResult r = fetch(url);
    EXPECT_FALSE(r.success) << url;
    EXPECT_NE(r.error->find("直接抓取: 直接抓取请求失败: "), std::string::npos) << *r.error;
    EXPECT_EQ(r.error->find("secret"), std::string::npos);
  }
  // Refused before connecting: the inner server saw no request, so its page was not merely dropped
  // after being read.
  EXPECT_TRUE(inner.requests().empty());
}

TEST(ZhihuInitialState, QuestionsAnswersAndArticles) {
  // The entries probe order and gaps: q2 is written before q1, "x" and "p0" are not objects, one
  // answer has no author, one has no content, and one has a vote count that is not an integer.
  const std::string state = R"({"initialState":{"entities":{
    "questions":{"q2":{"title":"第二","detail":""},"q1":{"title":"为什么？","detail":"<p>细节 <b>一</b></p>"},"x":3},
    "answers":{"a":{"voteupCount":5,"author":{"name":"甲"},"content":"<p>五</p>"},
               "b":{"voteupCount":12,"content":"<p>十二</p><blockquote>引用</blockquote>"},
               "c":{"voteupCount":-2,"author":{"name":"丙"}},
               "d":{"voteupCount":1.5,"author":{"name":"丁"},"content":""}},
    "articles":{"p1":{"title":"文章","content":"<p>正文</p>"},"p0":"not an object"}}}})";
  // The first script holds no state and has to be passed over, and the second tag's attributes
  // have no quotes.
  const std::string html = "<html><script>var a=1;</script><script id=js-initialData type=text/json>" + state +
                           "</script></html>";
  // Questions come in key order and answers by falling votes: 12, 5, 0, -2, where 1.5 counts as 0.
  // The answer without an author is shown as anonymous. An empty content still adds its blank
  // line, while a missing one adds nothing. Entries that are not objects are left out.
  EXPECT_EQ(agent::extract_zhihu_initial_state(html),
            "# 为什么？\n\n细节 一\n\n---\n\n# 第二\n\n---\n\n---\n\n"
            "## 回答 1 - 匿名用户 (12赞)\n\n十二\n引用\n\n## 回答 2 - 甲 (5赞)\n\n五\n\n"
            "## 回答 3 - 丁 (0赞)\n\n\n\n## 回答 4 - 丙 (-2赞)\n\n"
            "# 文章\n\n正文\n\n");
  // Empty entities: the next body is read; no entities at all: nothing, and later bodies are not.
  const std::string padding(120, ' ');
  EXPECT_NE(agent::extract_zhihu_initial_state("<script>{\"initialState\":{\"entities\":{}}}" + padding + "</script>" +
                                               "<script>" + state + "</script>"),
            std::nullopt);
  EXPECT_EQ(agent::extract_zhihu_initial_state("<script>{\"initialState\":{}}" + padding + "</script><script>" + state +
                                               "</script>"),
            std::nullopt);
  EXPECT_EQ(agent::extract_zhihu_initial_state("no scripts"), std::nullopt);
}

// The real browser on local result pages: the first site shows no hits, the second does.
TEST_F(WebSearchTool, HeadlessChromiumReadsTheRenderedPage) {
  ZV_REQUIRE_TOOL(::access("/usr/bin/chromium", X_OK) == 0, "chromium");
  // Takes the place of the fixture's empty list for this test; as a local, it ends before the
  // fixture's own scope does.
  const auto browsers = agent::testing::use_browser_candidates(std::vector<std::filesystem::path>{"/usr/bin/chromium"});
  serve([](const std::string& req) {
    if (request_line(req).find("/bing-cn/") != std::string::npos)
      return http_reply(200, "<html><body>verify you are human</body></html>", "Content-Type: text/html\r\n");
    // The hits are written by the page's own script, so only a rendered page has them.
    return http_reply(200,
                      "<html><body><ol id=r></ol><script>document.getElementById('r').innerHTML = "
                      "'<li class=\"b_algo\"><h2><a href=\"https://example.org/x\">Rendered hit</a></h2>"
                      "<div class=\"b_caption\"><p>made by script</p></div></li>';</script></body></html>",
                      "Content-Type: text/html\r\n");
  });
  const ToolResult r = agent::execute_web_search_tool(R"({"query":"a b&c","mode":"browser"})");
  EXPECT_EQ(r, agent::tool_text_result(
                   agent::write_search_response("a b&c", {{"Rendered hit", "https://example.org/x", "made by script"}})));
  const auto cn = requests_to("/bing-cn/");
  // Asks only for at least one load, then checks the first: the query is encoded, and 10 results
  // are requested although the tool's default limit is 5.
  ASSERT_FALSE(cn.empty());
  EXPECT_NE(request_line(cn[0]).find("/bing-cn/search?q=a+b%26c&count=10"), std::string::npos);
}

// The lone step's reason is worded exactly as in the cascade's advice text, and the result still
// carries the empty JSON.
TEST_F(WebSearchTool, BrowserModeWithoutBrowser) {
  EXPECT_EQ(agent::execute_web_search_tool(R"({"query":"x","mode":"browser"})").output,
            kAdviceHead + "Headless 浏览器: 未找到本地 Chromium 系浏览器" + kAdviceTail + empty_response("x"));
}

}  // namespace
