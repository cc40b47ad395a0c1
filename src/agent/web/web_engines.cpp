/*
 * Asks one of four search services for a query and turns the answer into hits of title, link and
 * snippet. run_search_engine picks a runner by the variant's alternative: Tavily's posts and reads
 * JSON, while the others send through page_request and hand the HTML to a parser that walks it
 * with compiled CSS selectors. The parsers take only the text and a limit, so they also work on
 * stored pages. An empty list is a valid final answer except from Bing, where it counts as a
 * failure; DuckDuckGo's first page and Bing's first site give way to a second request when they
 * yield nothing.
 */
#include "agent/web/web_engines.hpp"

#include <fmt/format.h>

#include <optional>

#include "agent/net_env.hpp"
#include "agent/web/web_access.hpp"
#include "agent/web/web_html.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"

namespace agent {

namespace {

using Hits = std::vector<SearchResult>;
using Element = HtmlDocument::Element;

constexpr std::string_view kDuckDuckGoDomain = "duckduckgo.com";

std::string text_of(Element e) { return std::string(core::trim(element_text(e))); }
std::string href_of(Element e) { return element_attribute(e, "href").value_or(""); }

// The texts are format strings parsed at run time: status receives the HTTP number, the other two
// the underlying error. Any other brace in them would have to be doubled.
struct PageTexts {
  std::string send, read, status;  // each with one "{}"
};

bool is_success(int status) { return status >= 200 && status <= 299; }

// Sends a page request; the body text, or the engine's error built from the templates. A body
// over the size limit counts as a failed read.
core::Result<std::string> page_request(const WebClient& client, net::HttpRequest request, const PageTexts& texts) {
  auto response = client.send(std::move(request));
  if (!response) {
    // Both kinds of failure come back from send(), so the error's own kind decides which template
    // applies.
    const bool read_failed = response.error().is_too_large();
    return core::with_context(response.error(), fmt::runtime(read_failed ? texts.read : texts.send));
  }
  std::string body = response_text(*response);
  // Any 2xx passes, so a 202 page still reaches the parser, while a redirect reply that the client
  // hands back, such as 302, ends as an error.
  if (!is_success(response->status)) return core::fail(fmt::format(fmt::runtime(texts.status), response->status));
  return body;
}

// Selectors are addressed by their position in the compile_all call, and the index is not checked.
// Inserting a selector in the middle of a list shifts the numbers used by its parser.
struct Compiled {
  std::vector<HtmlSelector> s;
  const HtmlSelector& operator[](std::size_t i) const { return s[i]; }
};

// All or nothing: one selector that does not compile gives nullopt, so a parser never indexes into
// a shortened list.
std::optional<Compiled> compile_all(std::initializer_list<std::string_view> texts) {
  Compiled c;
  for (auto t : texts) {
    auto sel = HtmlSelector::compile(t);
    if (!sel) return std::nullopt;
    c.s.push_back(std::move(*sel));
  }
  return c;
}

std::unexpected<core::Error> selector_error() { return core::fail("CSS selector parse error"); }

// Title, link and snippet of a hit whose anchor is the first "a" of the first heading.
Hits heading_anchor_hits(const HtmlDocument& doc, const Compiled& c, std::size_t max_results,
                         const std::vector<std::size_t>& snippet_order) {
  // Positions 0, 1 and 2 of the selector list must be the item, its heading and the anchor.
  // snippet_order names the positions to try for the snippet.
  Hits hits;
  for (Element item : doc.select_all(c[0])) {
    // Tested before each item against the hits kept, so skipped items do not use up the limit and
    // a limit of 0 yields nothing.
    if (hits.size() >= max_results) break;
    Element heading = doc.select_first(item, c[1]);
    if (!heading) continue;
    Element anchor = doc.select_first(heading, c[2]);
    if (!anchor) continue;
    SearchResult r{text_of(anchor), href_of(anchor), ""};
    // The first selector that matches an element ends the search, even if that element's text is
    // blank. With {3, 4}, position 4 is tried only when 3 matches nothing.
    for (std::size_t idx : snippet_order) {
      if (Element snippet = doc.select_first(item, c[idx])) {
        r.content = text_of(snippet);
        break;
      }
    }
    // Only a hit with neither title nor link is dropped; one of the two may be empty in the
    // result.
    if (r.title.empty() && r.url.empty()) continue;
    hits.push_back(std::move(r));
  }
  return hits;
}

// Gives -1 for a character that is not a hex digit, which lets the caller keep a malformed escape
// as plain text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body is read whatever the HTTP status: an error reply in JSON without a results list ends as
// no hits, an HTML error page as a parse error.
core::Result<Hits> run_tavily(const WebClient& client, const TavilyEngine& engine, std::string_view query,
                              std::size_t max_results) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = web_endpoints().tavily + "/search";
  request.headers = {{"Content-Type", "application/json"}};
  // The key travels in the body, not in a header. The limit is sent to the service and applied
  // again when the reply is read.
  request.body = core::Json::object({{"api_key", engine.api_key},
                                     {"max_results", max_results},
                                     {"query", std::string(query)},
                                     {"search_depth", "basic"}})
                     .dump();
  auto response = client.send(std::move(request));
  if (!response) {
    if (response.error().is_too_large()) return core::with_context(response.error(), "解析 Tavily 响应失败: {}");
    return core::with_context(response.error(), "Tavily 请求失败: {}");
  }
  auto json = core::parse_json(response_text(*response));
  if (!json) return core::with_context(json.error(), "解析 Tavily 响应失败: {}");
  // Valid JSON of another shape counts as an answer without hits, not as an error.
  if (!json->is_object()) return Hits{};
  const core::Json* results = json->find("results");
  if (!results || !results->is_array()) return Hits{};
  return tavily_results_from_json(*results, max_results);
}

core::Result<Hits> run_duckduckgo(const WebClient& client, std::string_view query, std::size_t max_results) {
  const auto& ep = web_endpoints();
  net::HttpRequest first;
  first.method = "POST";
  first.url = ep.duckduckgo_html + "/html/";
  first.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  first.body = net::form_encode({{"q", std::string(query)}, {"b", ""}, {"kl", ""}});
  ZV_TRY(page, page_request(client, std::move(first),
                            {"DuckDuckGo 请求失败: {}", "读取 DuckDuckGo 响应失败: {}", "DuckDuckGo 返回 HTTP {}"}));
  auto hits = parse_duckduckgo_html_results(*page, max_results);
  // A parser error and a non-empty list both end here; only an empty list goes on to Lite. A
  // failed request has already returned through ZV_TRY, so it never leads to the second one.
  if (!hits || !hits->empty()) return hits;

  net::HttpRequest second;
  second.method = "POST";
  second.url = ep.duckduckgo_lite + "/lite/";
  second.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  second.body = net::form_encode({{"q", std::string(query)}});
  ZV_TRY(lite, page_request(client, std::move(second),
                            {"DuckDuckGo Lite 请求失败: {}", "读取 DuckDuckGo Lite 响应失败: {}", "DuckDuckGo Lite 返回 HTTP {}"}));
  return parse_duckduckgo_lite_results(*lite, max_results);
}

// Sets no method and no User-Agent, leaving these to the request's default and to the client.
net::HttpRequest page_get(std::string url) {
  net::HttpRequest r;
  r.url = std::move(url);
  r.headers = {{"Accept", kPageAccept}, {"Accept-Language", kPageLanguage}};
  return r;
}

core::Result<Hits> run_bing(const WebClient& client, std::string_view query, std::size_t max_results) {
  const auto& ep = web_endpoints();
  std::string last_error;
  // The order matters: the second site is asked only if the first fails or shows no hits, and
  // last_error keeps just the latest reason.
  for (const std::string& base : {ep.bing_cn, ep.bing_global}) {
    const std::string url = fmt::format("{}?q={}&count={}", base + "/search", encode_query_component(query), max_results);
    const std::string b = base + "/search";
    // These strings are formatted twice. The first pass fills in the site and turns the doubled
    // braces into "{}", which page_request fills later, so the site address itself must hold no
    // braces.
    auto page = page_request(client, page_get(url),
                             {fmt::format("{} 请求失败: {{}}", b), fmt::format("{} 读取响应失败: {{}}", b),
                              fmt::format("{} 返回 HTTP {{}}", b)});
    if (!page) {
      last_error = page.error().message;
      continue;
    }
    auto hits = parse_bing_results(*page, max_results);
    // A selector that does not compile would fail for the other site too, so the error is returned
    // at once.
    if (!hits) return hits;
    if (!hits->empty()) return hits;
    last_error = fmt::format("{} 返回页面但未解析到搜索结果（可能被 CAPTCHA 拦截）", b);
  }
  return core::fail(fmt::format("Bing 搜索失败: {}", last_error));
}

core::Result<Hits> run_sogou(const WebClient& client, std::string_view query, std::size_t max_results) {
  const std::string url =
      fmt::format("{}?query={}&num={}", web_endpoints().sogou + "/web", encode_query_component(query), max_results);
  ZV_TRY(page, page_request(client, page_get(url), {"搜狗搜索请求失败: {}", "读取搜狗搜索响应失败: {}", "搜狗搜索返回 HTTP {}"}));
  return parse_sogou_results(*page, max_results);
}

}  // namespace

core::Json search_result_json(const SearchResult& r) {
  return core::Json::object({{"title", r.title}, {"url", r.url}, {"content", r.content}});
}

core::Result<std::vector<SearchResult>> read_search_results(std::string_view json_text) {
  ZV_TRY(json, core::parse_json(json_text));
  if (!json->is_array()) return core::fail("invalid type: expected a sequence of struct SearchResult");
  std::vector<SearchResult> out;
  for (const core::Json& item : json->items()) {
    if (!item.is_object()) return core::fail("invalid type: expected struct SearchResult");
    SearchResult r;
    // Flags, not empty strings, record what was present: "title":"" is accepted, and a repeat of
    // it is still noticed.
    bool seen[3] = {false, false, false};
    for (const auto& [k, v] : item.members()) {
      const int slot = k == "title" ? 0 : k == "url" ? 1 : k == "content" ? 2 : -1;
      // Unknown members are passed over before the type check, so their values may be of any type.
      if (slot < 0) continue;
      if (seen[slot]) return core::fail(fmt::format("duplicate field `{}`", k));
      if (!v.is_string()) return core::fail(fmt::format("invalid type for `{}`: expected a string", k));
      seen[slot] = true;
      (slot == 0 ? r.title : slot == 1 ? r.url : r.content) = v.as_string();
    }
    for (int i = 0; i < 3; ++i)
      if (!seen[i]) return core::fail(fmt::format("missing field `{}`", i == 0 ? "title" : i == 1 ? "url" : "content"));
    out.push_back(std::move(r));
  }
  return out;
}

core::Result<std::vector<SearchResult>> run_search_engine(const WebClient& client, const SearchEngine& engine,
                                                          std::string_view query, std::size_t max_results) {
  // Sogou is the fall-through case, so a new alternative in SearchEngine needs its own test above
  // the last line or it would be sent to Sogou.
  if (const auto* t = std::get_if<TavilyEngine>(&engine)) return run_tavily(client, *t, query, max_results);
  if (std::holds_alternative<DuckDuckGoEngine>(engine)) return run_duckduckgo(client, query, max_results);
  if (std::holds_alternative<BingEngine>(engine)) return run_bing(client, query, max_results);
  return run_sogou(client, query, max_results);
}

std::string encode_query_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case, so the string does not grow again in the
  // loop.
  out.reserve(text.size() * 3);
  // The byte must be unsigned: 0xE6 gives c >> 4 = 14 and c & 15 = 6, hence "%E6". As a negative
  // char it would index outside the table.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

core::Result<std::vector<SearchResult>> parse_bing_results(std::string_view html, std::size_t max_results) {
  // Position 3 is the caption's paragraph and 4 any paragraph in the item, tried in that order.
  auto c = compile_all({"li.b_algo", "h2", "a", ".b_caption p", "p"});
  if (!c) return selector_error();
  const HtmlDocument doc = HtmlDocument::parse(html);
  return heading_anchor_hits(doc, *c, max_results, {3, 4});
}

core::Result<std::vector<SearchResult>> parse_sogou_results(std::string_view html, std::size_t max_results) {
  auto c = compile_all({"div.vrwrap, div.rb", "h3", "a", "p, .star-wiki, .str_info, .str-text-info, .space-txt"});
  if (!c) return selector_error();
  const HtmlDocument doc = HtmlDocument::parse(html);
  return heading_anchor_hits(doc, *c, max_results, {3});
}

core::Result<std::vector<SearchResult>> parse_duckduckgo_html_results(std::string_view html, std::size_t max_results) {
  auto c = compile_all({".result", ".result__a", ".result__snippet"});
  if (!c) return selector_error();
  const HtmlDocument doc = HtmlDocument::parse(html);
  Hits hits;
  for (Element item : doc.select_all((*c)[0])) {
    if (hits.size() >= max_results) break;
    SearchResult r;
    if (Element a = doc.select_first(item, (*c)[1])) {
      r.title = text_of(a);
      r.url = unwrap_duckduckgo_redirect(href_of(a));
    }
    // An item without a link is not skipped early as in heading_anchor_hits; its snippet is read,
    // and the test below then drops it.
    if (Element s = doc.select_first(item, (*c)[2])) r.content = text_of(s);
    if (r.title.empty() && r.url.empty()) continue;
    hits.push_back(std::move(r));
  }
  return hits;
}

core::Result<std::vector<SearchResult>> parse_duckduckgo_lite_results(std::string_view html, std::size_t max_results) {
  auto c = compile_all({"a.result-link", "td.result-snippet", "tr", "a"});
  if (!c) return selector_error();
  const HtmlDocument doc = HtmlDocument::parse(html);
  const auto links = doc.select_all((*c)[0]);
  const auto snippets = doc.select_all((*c)[1]);
  Hits hits;
  // The limit bounds the links looked at, not the hits kept. Index k must stay the same for link
  // and snippet, so a dropped blank link still uses up its place.
  const std::size_t looked_at = std::min(max_results, links.size());
  for (std::size_t k = 0; k < looked_at; ++k) {
    SearchResult r{text_of(links[k]), unwrap_duckduckgo_redirect(href_of(links[k])),
                   k < snippets.size() ? text_of(snippets[k]) : ""};
    if (r.title.empty() && r.url.empty()) continue;
    hits.push_back(std::move(r));
  }
  if (!hits.empty()) return hits;
  // Reached only when no marked link gave a hit. Here the limit counts hits kept, and rows have no
  // snippet.
  for (Element row : doc.select_all((*c)[2])) {
    if (hits.size() >= max_results) break;
    Element a = doc.select_first(row, (*c)[3]);
    if (!a) continue;
    const std::string href = href_of(a);
    // Drops relative links and any link containing the domain anywhere in its text, not just as
    // the host.
    if (!href.starts_with("http") || href.find(kDuckDuckGoDomain) != std::string::npos) continue;
    SearchResult r{text_of(a), unwrap_duckduckgo_redirect(href), ""};
    if (r.title.empty() && r.url.empty()) continue;
    hits.push_back(std::move(r));
  }
  return hits;
}

std::string unwrap_duckduckgo_redirect(std::string_view link) {
  const std::size_t at = link.find("uddg=");
  if (at == std::string_view::npos) return std::string(link);
  std::string_view v = link.substr(at + 5);
  // Cut at "&" before decoding, so an encoded "%26" stays part of the value: "a%26b&uddg=c" gives
  // "a&b". Without an "&" the rest of the link is taken.
  v = v.substr(0, v.find('&'));
  std::string bytes;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Two characters must follow the sign. In "50%" the index is 2 and the size 3, so the sign is
    // copied as it stands.
    if (v[i] == '%' && i + 2 < v.size()) {
      const int hi = hex_value(v[i + 1]);
      const int lo = hex_value(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += v[i];
  }
  // Escapes can spell bytes that are not valid UTF-8, so the result is repaired only after all
  // bytes are joined; a character may span several escapes.
  return core::lossy_utf8(bytes);
}

std::vector<SearchResult> tavily_results_from_json(const core::Json& results, std::size_t max_results) {
  std::vector<SearchResult> out;
  if (!results.is_array()) return out;
  const auto& items = results.items();
  const std::size_t n = std::min(max_results, items.size());
  for (std::size_t i = 0; i < n; ++i) {
    const core::Json& item = items[i];
    auto member = [&](std::string_view key) -> std::string {
      if (!item.is_object()) return "";
      const core::Json* m = item.find(key);
      return m && m->is_string() ? m->as_string() : "";
    };
    // Every element looked at becomes a hit, even one with three empty texts, unlike in the page
    // parsers.
    out.push_back({member("title"), member("url"), member("content")});
  }
  return out;
}

}  // namespace agent
