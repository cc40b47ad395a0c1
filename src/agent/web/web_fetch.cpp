/*
 * Fetches one web page for a tool call and returns its text, trying up to three ways in turn.
 * execute_web_fetch_tool takes the address from the JSON arguments, uses a local headless browser
 * for Zhihu pages, then the reader service, and last a direct request whose HTML is turned into
 * text. Each step runs only if the ones before gave no text. A failed browser step leaves no
 * message, while the reader's last error is kept for the final report. For Zhihu, the data
 * embedded in a script element is preferred to the visible page text.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "agent/net_env.hpp"
#include "agent/web/web_access.hpp"
#include "agent/web/web_html.hpp"
#include "agent/web/web_tools.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"
#include "net/url.hpp"

namespace agent {

namespace {

constexpr std::size_t kWebFetchMaxChars = 8192;
constexpr std::array<std::string_view, 3> kZhihuMarkers = {"zhihu.com/question/", "zhihu.com/answer/",
                                                            "zhuanlan.zhihu.com/p/"};
// Must be lower case, because they are searched in text that has been lower-cased first.
constexpr std::array<std::string_view, 7> kBlockPageMarkers = {"403 forbidden", "403</title>", "access denied", "blocked",
                                                               "captcha",       "请完成安全验证", "cf-error"};

std::string cut(std::string_view text) { return std::string(core::utf8_prefix(text, kWebFetchMaxChars)); }

// The browser step runs only for pages on Zhihu's own hosts: the browser follows whatever it is
// sent to, and outside the checked HTTP client nothing would stop it at a local address.
bool is_zhihu_page(std::string_view address) {
  if (std::none_of(kZhihuMarkers.begin(), kZhihuMarkers.end(),
                   [&](std::string_view m) { return address.find(m) != std::string_view::npos; }))
    return false;
  auto url = net::parse_url(address);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  // The leading dot matters: without it a host such as "notzhihu.com" would match.
  return url->host == "zhihu.com" || url->host.ends_with(".zhihu.com");
}

// Every nullopt means "go on with the next way", so a missing browser, a failed run or a thin page
// does not fail the tool call.
std::optional<std::string> fetch_zhihu_with_headless_browser(std::string_view address) {
  const auto browser = find_local_browser();
  if (!browser) return std::nullopt;
  // The browser prints the page's DOM as it stands after scripts have run. The virtual time budget
  // is in milliseconds of the page's clock, whereas the 25 seconds limit the run itself. The
  // address goes in as a plain argument; is_zhihu_page has already required an http or https
  // scheme.
  const auto run = run_headless_browser(*browser,
                                        {"--headless=new", "--disable-gpu", "--no-sandbox",
                                         "--run-all-compositor-stages-before-draw", "--virtual-time-budget=15000",
                                         "--dump-dom", "--user-agent=" + std::string(kDesktopUserAgent),
                                         std::string(address)},
                                        std::chrono::seconds(25));
  if (run.kind != HeadlessRunOutcome::Kind::Output || core::is_blank(run.output)) return std::nullopt;
  if (auto state = extract_zhihu_initial_state(run.output); state && !core::is_blank(*state)) return cut(*state);
  std::string text = html_to_text(run.output);
  // Counted in bytes, so 34 Chinese characters of three bytes each are enough. Shorter text is
  // left to the other ways of fetching.
  if (core::trim(text).size() >= 100) return text;
  return std::nullopt;
}

core::Result<std::string> fetch_with_reader_service(const WebClient& client, std::string_view address,
                                                    const std::optional<std::string>& key) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = web_endpoints().jina_reader + "/";
  request.headers = {{"Content-Type", "application/json"}, {"X-Return-Format", "markdown"}, {"X-Timeout", "15"}};
  // The key is optional; without one the request goes out with no Authorization header.
  if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);
  request.body = core::Json::object({{"url", std::string(address)}}).dump();
  auto response = client.send(std::move(request));
  if (!response) {
    if (response.error().is_too_large()) return core::with_context(response.error(), "读取 Jina Reader 响应失败: {}");
    return core::with_context(response.error(), "Jina Reader 请求失败: {}");
  }
  const std::string body = response_text(*response);
  if (response->status < 200 || response->status > 299)
    return core::fail(fmt::format("Jina Reader 返回 HTTP {}，内容可能被目标站点拒绝", response->status));
  std::string text = cut(body);
  // Kept in its own variable because trimmed below is a view into it.
  const std::string lower = core::unicode_lower(text);
  const std::string_view trimmed = core::trim(lower);
  // Only short texts are tested, since a long article may well mention "captcha" or "blocked".
  // "Access Denied" has 13 bytes and is refused; a text of 200 bytes with the same words passes.
  if (trimmed.size() <= 199 && std::any_of(kBlockPageMarkers.begin(), kBlockPageMarkers.end(), [&](std::string_view m) {
        return trimmed.find(m) != std::string_view::npos;
      }))
    return core::fail("Jina Reader 返回的内容疑似错误页面（403/blocked）");
  // An empty text contains none of the markers and so gets past the test above.
  if (core::is_blank(text)) return core::fail("Jina Reader 返回空内容");
  return text;
}

core::Result<std::string> fetch_directly(const WebClient& client, std::string_view address) {
  net::HttpRequest request;
  request.url = std::string(address);
  request.headers = {{"User-Agent", std::string(kDesktopUserAgent)}, {"Accept", kPageAccept}, {"Accept-Language", kPageLanguage}};
  auto response = client.send(std::move(request));
  if (!response) {
    if (response.error().is_too_large()) return core::with_context(response.error(), "读取网页内容失败: {}");
    return core::with_context(response.error(), "直接抓取请求失败: {}");
  }
  if (response->status < 200 || response->status > 299)
    return core::fail(fmt::format("目标网站返回 HTTP {}，拒绝访问", response->status));
  // A page without text is not an error at this point; the caller checks for blank text.
  return html_to_text(response_text(*response));
}

// Members of an object in ascending byte order of their keys.
std::vector<const core::JsonMember*> sorted_members(const core::Json& obj) {
  // Holds pointers into obj, so obj must outlive the list and stay unchanged meanwhile.
  std::vector<const core::JsonMember*> out;
  for (const auto& m : obj.members()) out.push_back(&m);
  // Keys are compared as text, so "10" comes before "9".
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// A missing key, a value of another type and a parent that is no object all give null, so callers
// need a single test.
const core::Json* object_member(const core::Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const core::Json* m = v.find(key);
  return m && m->is_object() ? m : nullptr;
}

const std::string* text_member(const core::Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const core::Json* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Anything but an integer that fits in 64 signed bits counts as 0, which gives the sort below a
// value for every answer.
std::int64_t vote_count(const core::Json& answer) {
  if (!answer.is_object()) return 0;
  const core::Json* v = answer.find("voteupCount");
  if (!v) return 0;
  if (v->type() == core::Json::Type::Int) return v->as_int();
  if (v->type() == core::Json::Type::UInt && v->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_uint());
  return 0;
}

std::string fragment_text_trimmed(const std::string& html) {
  return std::string(core::trim(html_fragment_to_text(html)));
}

}  // namespace

std::optional<std::string> extract_zhihu_initial_state(std::string_view html) {
  // Start of the next search. It is moved past each script element before any test on it, so a
  // skipped script is not looked at again.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = html.find("<script", pos);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t gt = html.find('>', open);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t close = html.find("</script>", gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // 9 is the length of "</script>".
    pos = close + 9;
    const std::string_view body = html.substr(gt + 1, close - gt - 1);
    // A cheap test that avoids parsing scripts which are too short or do not mention the key.
    if (body.size() <= 100 || body.find("\"initialState\"") == std::string_view::npos) continue;
    auto json = core::parse_json(body);
    if (!json) continue;
    const core::Json* state = object_member(*json, "initialState");
    // A script that is not JSON is skipped, but one that parses and lacks this object ends the
    // search.
    if (!state) return std::nullopt;
    const core::Json* entities = state->find("entities");
    if (!entities) return std::nullopt;
    std::string out;
    if (entities->is_object()) {
      if (const core::Json* questions = object_member(*entities, "questions")) {
        for (const auto* m : sorted_members(*questions)) {
          if (const std::string* title = text_member(m->second, "title")) out += fmt::format("# {}\n\n", *title);
          if (const std::string* detail = text_member(m->second, "detail")) {
            const std::string t = fragment_text_trimmed(*detail);
            if (!t.empty()) out += t + "\n\n";
          }
          out += "---\n\n";
        }
      }
      if (const core::Json* answers = object_member(*entities, "answers")) {
        auto list = sorted_members(*answers);
        // The list is already in key order and the sort is stable, so equal votes keep that order:
        // a, b, c with 5, 9, 5 votes become b, a, c.
        std::stable_sort(list.begin(), list.end(),
                         [](const auto* a, const auto* b) { return vote_count(a->second) > vote_count(b->second); });
        std::size_t n = 0;
        for (const auto* m : list) {
          const core::Json* author = object_member(m->second, "author");
          const std::string* name = author ? text_member(*author, "name") : nullptr;
          // The number is the rank after sorting. An entry that is no object still gets a heading,
          // with the anonymous name and 0 votes, because the helpers accept any value.
          out += fmt::format("## 回答 {} - {} ({}赞)\n\n", ++n, name ? *name : "匿名用户", vote_count(m->second));
          if (const std::string* content = text_member(m->second, "content"))
            out += fragment_text_trimmed(*content) + "\n\n";
        }
      }
      if (const core::Json* articles = object_member(*entities, "articles")) {
        for (const auto* m : sorted_members(*articles)) {
          if (!m->second.is_object()) continue;
          if (const std::string* title = text_member(m->second, "title")) out += fmt::format("# {}\n\n", *title);
          if (const std::string* content = text_member(m->second, "content"))
            out += fragment_text_trimmed(*content) + "\n\n";
        }
      }
    }
    // If nothing could be rendered, the scan goes on with the next script.
    if (!core::is_blank(out)) return out;
  }
}

ToolResult execute_web_fetch_tool(std::string_view arguments) {
  auto args = core::parse_json(arguments);
  if (!args) return tool_result_failure(fmt::format("解析参数失败: {}", args.error().message));
  // Stays null when the arguments are valid JSON but no object, so that case gives the same
  // message as a missing url.
  const core::Json* u = args->is_object() ? args->find("url") : nullptr;
  if (!u || !u->is_string() || core::is_blank(u->as_string())) return tool_result_failure("缺少必要参数 url");
  const std::string address(core::trim(u->as_string()));

  // Done before the HTTP client is built, so a page read by the browser needs neither the client
  // nor a key.
  if (is_zhihu_page(address)) {
    if (auto text = fetch_zhihu_with_headless_browser(address)) return tool_text_result(std::move(*text));
  }
  auto client = build_web_http_client();
  if (!client) return tool_result_failure(client.error().message);
  const auto key = read_search_api_keys().jina;
  // Reported only if the loop below never runs; the first failed attempt replaces it.
  std::string last_reader_error = "未使用（内网、私有名称或带凭据的地址不发送给第三方服务）";
  const bool offered = may_offer_to_reader_service(address);
  // At most two rounds, and none for an address that may not be offered. Every kind of failure is
  // retried, with a pause after the first round only.
  for (int attempt = 0; offered && attempt < 2; ++attempt) {
    auto text = fetch_with_reader_service(*client, address, key);
    if (text) return tool_text_result(std::move(*text));
    last_reader_error = text.error().message;
    if (attempt == 0) core::wait_on_clock(std::chrono::milliseconds(300));
  }
  auto direct = fetch_directly(*client, address);
  if (!direct)
    return tool_result_failure(
        fmt::format("两种抓取方式均失败。Jina Reader: {}；直接抓取: {}", last_reader_error, direct.error().message));
  // The request worked but left no text, so the message gives the reader's error and no error for
  // the direct way.
  if (core::is_blank(*direct))
    return tool_result_failure(
        fmt::format("无法从该 URL 获取有效内容。Jina Reader 错误: {}；直接抓取也未获得有效内容。", last_reader_error));
  return tool_text_result(std::move(*direct));
}

}  // namespace agent
