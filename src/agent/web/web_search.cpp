/*
 * Runs a web search for the agent's tool call and returns the hits as JSON text. The arguments are
 * checked first, then the mode picks one source or the cascade, which tries HTTP engines, a
 * headless browser and a hidden webview until one gives hits. The sources report through the same
 * result type, and one helper turns an outcome into either the answer or a line of the failure
 * text. The webview path has a strict order of its own: open, run a script, read the hits from the
 * window title, close.
 */
#include <fmt/format.h>

#include <mutex>
#include <chrono>

#include "agent/net_env.hpp"
#include "agent/web/search_env.hpp"
#include "agent/web/web_access.hpp"
#include "agent/web/web_tools.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"
#include "net/url.hpp"

namespace agent {

namespace {

using Hits = std::vector<SearchResult>;

ToolResult success_result(std::string_view query, const Hits& hits) {
  return tool_text_result(write_search_response(query, hits));
}

// A search without hits is still a normal text result: the reasons joined by "；", some advice,
// then the same JSON as a success but with an empty list and a total of 0. Hard failures such as
// bad arguments go through tool_result_failure instead.
ToolResult failure_result(std::string_view query, const std::vector<std::string>& lines) {
  std::string text = "搜索未返回结果（" + core::join(lines, "；") +
                     "）。建议：1) 尝试不同的搜索关键词；2) 换一种搜索模式（mode）重试；3) 使用 web_fetch "
                     "直接访问已知网站获取信息。\n\n";
  text += write_search_response(query, {});
  return tool_text_result(std::move(text));
}

// One step's outcome as the cascade sees it: hits end it, anything else adds a failure line.
bool step(const core::Result<Hits>& r, std::string_view name, std::vector<std::string>& lines) {
  // An empty list counts as a failure, so callers may dereference r only after true is returned.
  if (r && !r->empty()) return true;
  lines.push_back(r ? fmt::format("{}: 未返回任何结果", name) : fmt::format("{}: {}", name, r.error().message));
  return false;
}

// Takes a search that has already run; prefix is the label put before its failure reason.
ToolResult browser_step(std::string_view query, const core::Result<Hits>& r, std::string_view prefix) {
  std::vector<std::string> lines;
  if (step(r, prefix, lines)) return success_result(query, *r);
  return failure_result(query, lines);
}

ToolResult single_engine(const WebClient& client, const SearchEngine& engine, std::string_view name,
                         std::string_view query, std::size_t max_results) {
  auto r = run_search_engine(client, engine, query, max_results);
  std::vector<std::string> lines;
  if (step(r, name, lines)) return success_result(query, *r);
  return failure_result(query, lines);
}

// Sources are tried one after another and the first with hits wins; hits of several sources are
// never merged. The failure lines pile up in lines, so when nothing is found the answer names the
// reason for each source tried.
ToolResult auto_cascade(const WebClient& client, std::string_view query, std::size_t max_results) {
  std::vector<std::pair<SearchEngine, std::string_view>> engines;
  // Without a Tavily key the engine is left out silently, whereas the explicit tavily mode reports
  // the missing key.
  if (auto key = read_search_api_keys().tavily) engines.emplace_back(TavilyEngine{*key}, "Tavily");
  engines.emplace_back(DuckDuckGoEngine{}, "DuckDuckGo");
  engines.emplace_back(BingEngine{}, "Bing");
  engines.emplace_back(SogouEngine{}, "搜狗");
  std::vector<std::string> lines;
  for (const auto& [engine, name] : engines) {
    auto r = run_search_engine(client, engine, query, max_results);
    if (step(r, name, lines)) return success_result(query, *r);
  }
  // Reached only when no HTTP engine gave hits, because starting a browser process is far slower
  // than a request.
  auto headless = headless_browser_search(query, max_results);
  if (step(headless, "Headless 浏览器", lines)) return success_result(query, *headless);
  const auto env = search_env();
  // With no window to drive, the cascade ends here and the failure text has no WebView line.
  if (!env->window) return failure_result(query, lines);
  auto webview = webview_search(*env->window, query, max_results);
  if (step(webview, "WebView", lines)) return success_result(query, *webview);
  return failure_result(query, lines);
}

// A missing value, or one not stored as an unsigned integer (-3, "7"), gives 5. 25 becomes 10 and
// 0 stays 0. The cap is applied in 64 bits before the cast, so a huge number cannot wrap to a
// small one.
std::size_t max_results_arg(const core::Json& args) {
  const core::Json* m = args.find("max_results");
  std::uint64_t n = 5;
  if (m && m->type() == core::Json::Type::UInt) n = m->as_uint();
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, 10));
}

// ---- browser-driven search ------------------------------------------------------------------

struct WebviewEngine {
  std::string_view name;
  std::string base;
  // Holds the placeholder {QUERY}, which webview_search replaces with the encoded query before the
  // address is parsed.
  std::string_view path;
  std::string_view script;
};

// Each script collects the hits of the rendered page and hands them back through the title.
// Nothing is handed back while the page is still being parsed: the hits read then were the
// ones parsed so far, a partial list taken as the page's (the next poll reads it whole).
constexpr std::string_view kBingScript = R"js((() => {
  if (document.readyState === 'loading') return;
  const hits = [];
  for (const item of document.querySelectorAll('li.b_algo')) {
    const h = item.querySelector('h2');
    const a = h ? h.querySelector('a') : null;
    if (!a) continue;
    const title = a.innerText || '';
    const url = a.href || '';
    if (!title && !url) continue;
    const s = item.querySelector('.b_caption p') || item.querySelector('p');
    hits.push({title: title.trim(), url: url.trim(), content: s ? (s.innerText || '').trim() : ''});
  }
  document.title = '__SEARCH_RESULT__' + JSON.stringify(hits);
})();)js";

// Unlike the Bing script there is no fallback for the snippet: when neither abstract selector
// matches, content is an empty string and the hit is still kept.
constexpr std::string_view kBaiduScript = R"js((() => {
  if (document.readyState === 'loading') return;
  const hits = [];
  for (const item of document.querySelectorAll('.result, .c-container')) {
    const h = item.querySelector('h3');
    const a = h ? h.querySelector('a') : null;
    if (!a) continue;
    const title = a.innerText || '';
    const url = a.href || '';
    if (!title && !url) continue;
    const s = item.querySelector('.c-abstract, .content-right_8Zs40');
    hits.push({title: title.trim(), url: url.trim(), content: s ? (s.innerText || '').trim() : ''});
  }
  document.title = '__SEARCH_RESULT__' + JSON.stringify(hits);
})();)js";

// The link is looked up first and the heading is optional, its place taken by the link's own text.
// Links whose address contains google.com are dropped. The snippet is the first candidate longer
// than 40 characters: one of 40 is passed over, one of 41 is taken.
constexpr std::string_view kGoogleScript = R"js((() => {
  if (document.readyState === 'loading') return;
  const hits = [];
  for (const item of document.querySelectorAll('div.g, div[data-sokoban-container]')) {
    const a = item.querySelector('a[href^="http"]');
    if (!a) continue;
    const h = item.querySelector('h3');
    const title = h ? (h.innerText || '') : (a.innerText || '');
    const url = a.href || '';
    if ((!title && !url) || url.includes('google.com')) continue;
    let content = '';
    for (const s of item.querySelectorAll('span, div[data-sncf], div.VwiC3b')) {
      const t = s.innerText || '';
      if (t.length > 40) { content = t; break; }
    }
    hits.push({title: title.trim(), url: url.trim(), content: content.trim()});
  }
  document.title = '__SEARCH_RESULT__' + JSON.stringify(hits);
})();)js";

// Must stay identical to the literal in the three scripts above, since it is what tells a
// handed-back list from the page's own title.
constexpr std::string_view kResultPrefix = "__SEARCH_RESULT__";

// On the process clock, so a test that fixes it moves the search on.
void pause(std::chrono::milliseconds d) { core::wait_on_clock(d); }

}  // namespace

// total_results is the length of the list passed in, after any cut to the maximum, not a count
// given by the engine.
std::string write_search_response(std::string_view query, const std::vector<SearchResult>& results) {
  core::Json list = core::Json::array();
  for (const auto& r : results) list.push(search_result_json(r));
  return core::Json::object({{"query", std::string(query)}, {"total_results", results.size()}, {"results", std::move(list)}})
      .dump_pretty();
}

ToolResult execute_web_search_tool(std::string_view arguments) {
  auto args = core::parse_json(arguments);
  if (!args) return tool_result_failure(fmt::format("解析参数失败: {}", args.error().message));
  // JSON that is valid but no object, such as [1], ends up in the same missing-query failure.
  const core::Json* q = args->is_object() ? args->find("query") : nullptr;
  if (!q || !q->is_string() || core::is_blank(q->as_string())) return tool_result_failure("缺少必要参数 query");
  const std::string query(core::trim(q->as_string()));
  const std::size_t max_results = max_results_arg(*args);
  const core::Json* m = args->find("mode");
  const std::string mode = m && m->is_string() ? m->as_string() : "auto";

  // The two browser modes are handled before the HTTP client is built, so they work even when
  // building it fails.
  if (mode == "browser") return browser_step(query, headless_browser_search(query, max_results), "Headless 浏览器");
  if (mode == "webview") {
    const auto env = search_env();
    if (!env->window) return failure_result(query, {"WebView 不可用（AppHandle 未初始化）"});
    return browser_step(query, webview_search(*env->window, query, max_results), "WebView");
  }
  auto client = build_web_http_client();
  if (!client) return tool_result_failure(client.error().message);
  if (mode == "duckduckgo") return single_engine(*client, DuckDuckGoEngine{}, "DuckDuckGo", query, max_results);
  if (mode == "bing") return single_engine(*client, BingEngine{}, "Bing", query, max_results);
  if (mode == "sogou") return single_engine(*client, SogouEngine{}, "搜狗", query, max_results);
  if (mode == "tavily") {
    auto key = read_search_api_keys().tavily;
    if (!key) return tool_result_failure("Tavily 模式需要配置 API Key（设置 → 通用 → Tavily API Key）");
    return single_engine(*client, TavilyEngine{*key}, "Tavily", query, max_results);
  }
  // Reached for "auto", for a missing or non-string mode, and also for a mode name not known
  // above.
  return auto_cascade(*client, query, max_results);
}

// Tries the two Bing hosts in turn and returns the first non-empty list. last_error is overwritten
// on the way, so the final message gives the reason of the last host only.
core::Result<std::vector<SearchResult>> headless_browser_search(std::string_view query, std::size_t max_results) {
  const auto browser = find_local_browser();
  if (!browser) return core::fail("未找到本地 Chromium 系浏览器");
  const std::string encoded = encode_query_component(query);
  const auto& ep = web_endpoints();
  std::string last_error;
  for (const std::string& base : {ep.bing_cn, ep.bing_global}) {
    const std::string url = base + "/search?q=" + encoded + "&count=10";
    // --dump-dom prints the page after its scripts have run, which is the HTML parsed below. The
    // 20 seconds hold for one run, so two hosts can take about 40; the timeout message repeats the
    // number and must change with it.
    const auto run = run_headless_browser(*browser,
                                          {"--headless", "--disable-gpu", "--no-sandbox", "--disable-extensions",
                                           "--disable-background-networking", "--dump-dom", url},
                                          std::chrono::seconds(20));
    switch (run.kind) {
      case HeadlessRunOutcome::Kind::StartFailed: last_error = fmt::format("Headless 浏览器执行失败: {}", run.error); break;
      case HeadlessRunOutcome::Kind::TimedOut: last_error = fmt::format("Headless 浏览器超时 ({}s)", 20); break;
      case HeadlessRunOutcome::Kind::ExitCode:
        last_error = fmt::format("Headless 浏览器进程非正常退出 (code: Some({}))", run.code);
        break;
      case HeadlessRunOutcome::Kind::Output: {
        if (core::is_blank(run.output)) {
          last_error = fmt::format("Headless 浏览器返回空页面: {}", url);
          break;
        }
        auto hits = parse_bing_results(run.output, max_results);
        if (!hits) last_error = fmt::format("Headless 浏览器解析失败: {}", hits.error().message);
        else if (hits->empty()) last_error = fmt::format("Headless 浏览器获取到页面但未解析到结果: {}", url);
        else return hits;
        break;
      }
    }
  }
  return core::fail(fmt::format("Headless 浏览器搜索失败: {}", last_error));
}

core::Result<std::vector<SearchResult>> webview_search(SearchWindowHost& host, std::string_view query,
                                                       std::size_t max_results) {
  // One hidden window at a time: searches wait for each other instead of sharing it.
  static std::mutex serial;
  // Held until the function returns, pauses included, so a second search may wait for the whole of
  // the first.
  std::lock_guard one_at_a_time(serial);
  const WebviewTimings t = search_env()->webview;
  if (host.window_exists()) {
    host.close();
    pause(t.after_leftover_close);
  }
  const std::string encoded = encode_query_component(query);
  const auto& ep = web_endpoints();
  const WebviewEngine engines[] = {
      {"Bing", ep.bing_cn, "/search?q={QUERY}&count=10", kBingScript},
      {"百度", ep.baidu, "/s?wd={QUERY}&rn=10", kBaiduScript},
      {"Google", ep.google, "/search?q={QUERY}&num=10", kGoogleScript},
  };
  std::string last_error;
  for (const auto& engine : engines) {
    std::string address = engine.base + std::string(engine.path);
    // "/s?wd={QUERY}&rn=10" with the query rust becomes "/s?wd=rust&rn=10"; 7 is the placeholder's
    // length. The loop ends only because the encoded text does not itself contain the placeholder.
    for (std::size_t at; (at = address.find("{QUERY}")) != std::string::npos;) address.replace(at, 7, encoded);
    auto url = net::parse_url(address);
    // An address that does not parse ends the whole search, while a window that fails to open just
    // moves on to the next engine.
    if (!url) return core::with_context(url.error(), "URL 解析失败: {}");
    if (auto opened = host.open(url->serialize()); !opened) {
      last_error = fmt::format("{} WebView 创建失败: {}", engine.name, opened.error().message);
      continue;
    }
    pause(t.after_open);
    // Counted from after the opening pause and tested only between rounds, so the last round can
    // run past it by its own pauses.
    const auto deadline = core::clock().steady() + t.polling;
    std::vector<SearchResult> hits;
    while (core::clock().steady() < deadline) {
      // The script is run again in every round, since a run during loading hands back nothing. Its
      // result comes through the title, hence the pause before reading that.
      if (!host.evaluate(std::string(engine.script))) {
        pause(t.after_failed_eval);
        continue;
      }
      pause(t.before_title);
      auto title = host.title();
      if (!title) {
        pause(t.after_failed_title);
        continue;
      }
      if (title->starts_with(kResultPrefix)) {
        auto list = read_search_results(std::string_view(*title).substr(kResultPrefix.size()));
        // An empty list is not taken as the answer: polling goes on, so hits rendered late are
        // still found before the deadline.
        if (list && !list->empty()) {
          hits = std::move(*list);
          break;
        }
      }
      pause(t.between_polls);
    }
    // Closed whether or not hits were found, so the next engine or the next search starts without
    // this window.
    host.close();
    pause(t.after_close);
    if (!hits.empty()) {
      // The scripts collect whatever the page shows, so the maximum is applied here: 9 hits with a
      // maximum of 5 keep the first 5.
      if (hits.size() > max_results) hits.resize(max_results);
      return hits;
    }
    last_error = fmt::format("{} WebView 搜索未提取到结果", engine.name);
  }
  return core::fail(last_error);
}

}  // namespace agent
