/*
 * Checks the page parsers, the link and query coding and the JSON readers on stored pages and
 * literals, then runs the engines against a local server. In the Engines tests a handler given to
 * serve() answers, run() builds a client and sends the query, and requests_to() returns what
 * arrived, so both the hits and the request text can be compared. A later serve() in the same test
 * changes the answer for the calls after it, so the order of steps matters.
 */
#include "agent/web/web_engines.hpp"

#include <gtest/gtest.h>

#include "agent/web/web_test_support.hpp"

namespace {

using agent::SearchResult;
using agent::testing::request_line;
using agent::testing::web_fixture;
using zv_testing::body_of;
using zv_testing::http_reply;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On an error it returns
// an empty list, so a size check with ASSERT_EQ in the caller stops before any element is indexed.
std::vector<SearchResult> parsed(core::Result<std::vector<SearchResult>> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : std::vector<SearchResult>{};
}

TEST(ResultPages, Bing) {
  // The limit lies above the number of hits, so the count shows what the parser itself leaves out.
  const auto hits = parsed(agent::parse_bing_results(web_fixture("bing.html"), 10));
  ASSERT_EQ(hits.size(), 3u);  // the item without a heading and the ad are not hits
  EXPECT_EQ(hits[0], (SearchResult{"Asynchronous Programming in Rust", "https://rust-lang.github.io/async-book/",
                                   "2023年5月1日 · This book aims to be a comprehensive guide & reference."}));
  // Bing's own redirect links stay as the page has them; a snippet falls back to the first p.
  EXPECT_EQ(hits[1], (SearchResult{"Tokio - An asynchronous Rust runtime", "/ck/a?!&&p=abc&u=a1aHR0cHM6Ly90b2tpby5ycy8&ntb=1",
                                   "Tokio is an event-driven, non-blocking I/O platform."}));
  // A hit without any snippet is kept with an empty content.
  EXPECT_EQ(hits[2], (SearchResult{"futures - Rust", "https://docs.rs/futures", ""}));
  // The same page with lower limits: 2 stops after the second hit, 0 before the first item.
  EXPECT_EQ(parsed(agent::parse_bing_results(web_fixture("bing.html"), 2)).size(), 2u);
  EXPECT_TRUE(parsed(agent::parse_bing_results(web_fixture("bing.html"), 0)).empty());
}

TEST(ResultPages, DuckDuckGoHtml) {
  const auto hits = parsed(agent::parse_duckduckgo_html_results(web_fixture("duckduckgo_html.html"), 10));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (SearchResult{"Asynchronous Programming in Rust", "https://rust-lang.github.io/async-book/",
                                   "Getting Started. Welcome to Asynchronous Programming in Rust!"}));
  EXPECT_EQ(hits[1], (SearchResult{"Tutorial | Tokio", "https://tokio.rs/tokio/tutorial", ""}));
  // The trailing percent sign has no digits after it and survives the decoding of the link.
  EXPECT_EQ(hits[2], (SearchResult{"中文 页面", "中文/50%", "摘要 文字"}));
}

TEST(ResultPages, DuckDuckGoLitePairsLinksWithSnippetsByPosition) {
  const auto hits = parsed(agent::parse_duckduckgo_lite_results(web_fixture("duckduckgo_lite.html"), 5));
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0], (SearchResult{"First result", "https://example.org/one", "Snippet of the first result."}));
  EXPECT_EQ(hits[1].content, "Snippet of the second.");
  // A link beyond the end of the snippet list, or one paired with a blank cell, is still a hit.
  EXPECT_EQ(hits[2], (SearchResult{"Third result", "https://example.org/three", ""}));
  EXPECT_EQ(hits[3].content, "");
}

TEST(ResultPages, DuckDuckGoLiteFallsBackToRowLinks) {
  const auto hits = parsed(agent::parse_duckduckgo_lite_results(web_fixture("duckduckgo_lite_rows.html"), 5));
  ASSERT_EQ(hits.size(), 2u);  // not DuckDuckGo's own link, not a relative one, only a row's first link
  EXPECT_EQ(hits[0], (SearchResult{"Row link A", "https://example.net/a", ""}));
  EXPECT_EQ(hits[1], (SearchResult{"Row link B", "http://example.net/b", ""}));
  // The limit counts rows that gave a hit, so the skipped ones do not use it up.
  EXPECT_EQ(parsed(agent::parse_duckduckgo_lite_results(web_fixture("duckduckgo_lite_rows.html"), 1)).size(), 1u);
}

TEST(ResultPages, Sogou) {
  const auto hits = parsed(agent::parse_sogou_results(web_fixture("sogou.html"), 10));
  ASSERT_EQ(hits.size(), 3u);  // the heading without a link is skipped
  // The relative link is expected unchanged: the parser does not resolve it against the site's
  // address.
  EXPECT_EQ(hits[0], (SearchResult{"Rust 异步编程 入门", "/link?url=hedJjaC291P3yGwc7N55kLSc2ls_Ks2xAvz",
                                   "Rust 的 async/await 语法让异步代码读起来像同步代码。"}));
  EXPECT_EQ(hits[1], (SearchResult{"Tokio 教程", "https://www.example.cn/tokio", "Tokio 是 Rust 的异步运行时。"}));
  EXPECT_EQ(hits[2].content, "");
}

TEST(DuckDuckGoRedirect, Unwrap) {
  // The cases cover a relative target, a link without the parameter, a percent sign at the end,
  // escapes with a wrong or missing digit, a three-byte character, a byte that is not UTF-8, and a
  // second parameter of the same name, which is ignored. A plus sign is not turned into a space.
  struct Case {
    const char* link;
    const char* target;
  } cases[] = {
      {"//duckduckgo.com/l/?uddg=%2Fdocs%2Fa%3Fb%3D1&rut=x", "/docs/a?b=1"},
      {"https://example.com/plain", "https://example.com/plain"},
      {"/l/?uddg=50%", "50%"},
      {"/l/?uddg=a%+1b", "a%+1b"},
      {"/l/?uddg=%zz%4", "%zz%4"},
      {"/l/?uddg=x%E6%95%99y", "x教y"},
      {"/l/?uddg=%ff", "\xEF\xBF\xBD"},
      {"/l/?uddg=a%26b&uddg=c", "a&b"},
  };
  // The link is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(agent::unwrap_duckduckgo_redirect(c.link), c.target) << c.link;
}

TEST(QueryEncoding, KeepsUnreservedBytesOnly) {
  EXPECT_EQ(agent::encode_query_component("a b&c"), "a+b%26c");
  // A plus in the query must become %2B because a bare plus stands for a space. Each of the two
  // Chinese characters is three bytes, hence six escapes.
  EXPECT_EQ(agent::encode_query_component("1+1 教程"), "1%2B1+%E6%95%99%E7%A8%8B");
  EXPECT_EQ(agent::encode_query_component("Az09-._~*/?#"), "Az09-._~%2A%2F%3F%23");
}

TEST(Tavily, ResultsFromJson) {
  auto list = core::parse_json(R"([{"title":"a","url":"u","content":"c","score":1},{"title":7},"x",{},{}])");
  const auto hits = agent::tavily_results_from_json(*list, 3);
  // Five elements against a limit of 3: the object, the one with a number as title, and the bare
  // string. The last two become blank hits instead of being skipped, which keeps the count at 3.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (SearchResult{"a", "u", "c"}));
  EXPECT_EQ(hits[1], (SearchResult{}));
  EXPECT_EQ(hits[2], (SearchResult{}));
}

TEST(SearchResultsJson, ReadsTheHandBackStrictly) {
  // White space around the list and an unknown member are both accepted.
  auto ok = agent::read_search_results(" [{\"title\":\"t\",\"url\":\"u\",\"content\":\"c\",\"extra\":1}]\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<SearchResult>{{"t", "u", "c"}}));
  // In order: a missing member, a repeated one, a title that is no string, an object in place of
  // the list, text after the list, and an element that is no object.
  for (const char* bad : {R"([{"title":"t","url":"u"}])", R"([{"title":"t","url":"u","content":"c","url":"v"}])",
                          R"([{"title":1,"url":"u","content":"c"}])", R"({"title":"t"})", R"([] x)", R"(["s"])"})
    EXPECT_FALSE(agent::read_search_results(bad)) << bad;
}

class Engines : public agent::testing::WebTest {
 protected:
  // Goes through the public entry point with a new client per call, so choosing the engine,
  // sending and parsing are tested together.
  core::Result<std::vector<SearchResult>> run(const agent::SearchEngine& e, std::size_t max = 5,
                                              const std::string& query = "rust async") {
    auto client = agent::build_web_http_client();
    EXPECT_TRUE(client);
    return agent::run_search_engine(*client, e, query, max);
  }
};

TEST_F(Engines, BingTriesTheGlobalSiteAfterTheChinaSite) {
  // The China site refuses (403), the global one answers with the page.
  serve([](const std::string& req) {
    // All services share one local server and differ only in the path prefix, so the request line
    // tells which site was asked.
    if (request_line(req).find("/bing-cn/") != std::string::npos) return http_reply(403, "denied");
    return http_reply(200, web_fixture("bing.html"), "Content-Type: text/html; charset=utf-8\r\n");
  });
  auto hits = run(agent::BingEngine{}, 5, "a b&c");
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hits->size(), 3u);
  const auto cn = requests_to("/bing-cn/search");
  ASSERT_EQ(cn.size(), 1u);
  // The "&" of the query is escaped, so the one before count still separates two parameters.
  EXPECT_EQ(request_line(cn[0]), "GET /bing-cn/search?q=a+b%26c&count=5 HTTP/1.1");
  // Comparing the whole list also proves that the header is sent exactly once.
  EXPECT_EQ(zv_testing::header_lines(cn[0], "Accept-Language"), std::vector<std::string>{"Accept-Language: zh-CN,zh;q=0.9,en;q=0.8"});
  EXPECT_EQ(zv_testing::header_lines(cn[0], "User-Agent").at(0), "User-Agent: " + std::string(agent::kDesktopUserAgent));
}

TEST_F(Engines, BingChallengePagesOnBothSites) {
  serve([](const std::string&) { return http_reply(200, "<html><body><div id=challenge>verify</div></body></html>"); });
  auto hits = run(agent::BingEngine{});
  ASSERT_FALSE(hits);
  // Both sites fail, but only the one asked last is named in the message.
  EXPECT_EQ(hits.error().message, "Bing 搜索失败: http://127.0.0.1:" + std::to_string(server.port()) +
                                      "/bing-global/search 返回页面但未解析到搜索结果（可能被 CAPTCHA 拦截）");
  // The shorter prefix matches both sites, one request each.
  EXPECT_EQ(requests_to("/bing-").size(), 2u);
}

TEST_F(Engines, BingStatusErrorNamesTheSite) {
  serve([](const std::string&) { return http_reply(503, "busy"); });
  auto hits = run(agent::BingEngine{});
  ASSERT_FALSE(hits);
  // The site is already part of the template when the status number is filled in.
  EXPECT_EQ(hits.error().message,
            "Bing 搜索失败: http://127.0.0.1:" + std::to_string(server.port()) + "/bing-global/search 返回 HTTP 503");
}

TEST_F(Engines, DuckDuckGoAsksLiteAfterAnEmptyPage) {
  serve([](const std::string& req) {
    // 202 lies within 2xx, so the page is parsed, found empty, and Lite is asked.
    if (request_line(req).find("/ddg-html/") != std::string::npos) return http_reply(202, "<html><body>no results</body></html>");
    return http_reply(200, web_fixture("duckduckgo_lite.html"));
  });
  auto hits = run(agent::DuckDuckGoEngine{}, 2, "rust async");
  ASSERT_TRUE(hits) << hits.error().message;
  // The stored page has four hits; the limit passed to run() reaches the Lite parser.
  EXPECT_EQ(hits->size(), 2u);
  const auto first = requests_to("POST /ddg-html/html/");
  const auto lite = requests_to("POST /ddg-lite/lite/");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(lite.size(), 1u);
  // The two empty fields belong to the first form only and are sent even without a value.
  EXPECT_EQ(body_of(first[0]), "q=rust+async&b=&kl=");
  EXPECT_EQ(body_of(lite[0]), "q=rust+async");
  EXPECT_EQ(zv_testing::header_lines(lite[0], "Content-Type"),
            std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded"});
}

TEST_F(Engines, DuckDuckGoServerErrorEndsWithoutLite) {
  serve([](const std::string&) { return http_reply(500, "oops"); });
  auto hits = run(agent::DuckDuckGoEngine{});
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().message, "DuckDuckGo 返回 HTTP 500");
  // The status error leaves run_duckduckgo before the Lite request is built.
  EXPECT_TRUE(requests_to("/ddg-lite").empty());
}

TEST_F(Engines, SogouAndItsErrors) {
  serve([](const std::string&) { return http_reply(200, web_fixture("sogou.html")); });
  auto hits = run(agent::SogouEngine{}, 10, "rust 异步");
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 3u);
  // The two Chinese characters are sent as six escaped bytes and the limit as num.
  EXPECT_EQ(request_line(requests_to("/sogou")[0]), "GET /sogou/web?query=rust+%E5%BC%82%E6%AD%A5&num=10 HTTP/1.1");
  serve([](const std::string&) { return http_reply(302, ""); });  // a redirect without Location
  // Anything outside 2xx is reported by its number, and the body is not parsed.
  EXPECT_EQ(run(agent::SogouEngine{}).error().message, "搜狗搜索返回 HTTP 302");
}

TEST_F(Engines, TavilyRequestAndAnswers) {
  // Five elements for a limit of 3; the second lacks its content, which is read as empty text.
  serve([](const std::string&) {
    return http_reply(200, R"({"results":[{"title":"a","url":"u1","content":"c1"},{"title":"b","url":"u2"},)"
                           R"({"title":"c","url":"u3","content":"c3"},{},{}]})");
  });
  auto hits = run(agent::TavilyEngine{"tvly-key"}, 3, "q \"x\"");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[1], (SearchResult{"b", "u2", ""}));
  const auto sent = requests_to("POST /tavily/search");
  ASSERT_EQ(sent.size(), 1u);
  // An exact comparison, so it depends on the order in which the members are written as well as on
  // the escaped quotes.
  EXPECT_EQ(body_of(sent[0]), R"({"api_key":"tvly-key","max_results":3,"query":"q \"x\"","search_depth":"basic"})");

  // The reply is a JSON object without a results list, so despite the 401 the call succeeds with
  // no hits.
  serve([](const std::string&) { return http_reply(401, R"({"detail":{"error":"Unauthorized"}})"); });
  auto unauthorized = run(agent::TavilyEngine{"k"}, 0);
  ASSERT_TRUE(unauthorized);
  EXPECT_TRUE(unauthorized->empty());
  // A limit of 0 is sent on as it is; back() picks the latest request.
  EXPECT_NE(body_of(requests_to("POST /tavily/search").back()).find("\"max_results\":0"), std::string::npos);

  serve([](const std::string&) { return http_reply(502, "<html>Bad Gateway</html>"); });
  auto html = run(agent::TavilyEngine{"k"});
  ASSERT_FALSE(html);
  // The body is no JSON, so the failure comes from parsing and not from the status. Only the start
  // is compared because the parser's own message follows.
  EXPECT_TRUE(html.error().message.starts_with("解析 Tavily 响应失败: ")) << html.error().message;
}

TEST_F(Engines, UnreachableServiceIsASendError) {
  // Starts from a copy of the current endpoints, so only Sogou's address changes.
  agent::WebEndpoints ep = agent::web_endpoints();
  ep.sogou = "http://127.0.0.1:1";  // nothing listens, and the guard would not let it through anyway
  // Kept in a named variable so that the returned object lives until the test ends.
  const auto endpoints = agent::testing::use_web_endpoints(ep);
  auto hits = run(agent::SogouEngine{});
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().message.starts_with("搜狗搜索请求失败: ")) << hits.error().message;
}

}  // namespace
