#pragma once
// The web search services reached over HTTP (Tavily's JSON interface, DuckDuckGo's HTML and Lite
// pages, Bing, Sogou) and the readers that turn their answers into hits.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/web/web_access.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace agent {

struct SearchResult {
  std::string title;
  std::string url;
  std::string content;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// {"title":…,"url":…,"content":…}
core::Json search_result_json(const SearchResult& r);
// A JSON list whose elements are objects with exactly one each of the string members title, url
// and content (others ignored); anything else is an error naming "struct SearchResult".
core::Result<std::vector<SearchResult>> read_search_results(std::string_view json_text);

struct TavilyEngine {
  std::string api_key;
};
struct DuckDuckGoEngine {};
struct BingEngine {};
struct SogouEngine {};
using SearchEngine = std::variant<TavilyEngine, DuckDuckGoEngine, BingEngine, SogouEngine>;

// One engine asked once (DuckDuckGo's Lite page after an empty HTML page, Bing's global site
// after the China one): the hits, possibly none, or the engine's error text.
core::Result<std::vector<SearchResult>> run_search_engine(const WebClient& client, const SearchEngine& engine,
                                                          std::string_view query, std::size_t max_results);

// Letters, digits and "-._~" kept, space as "+", every other byte as %XX (upper-case hex).
std::string encode_query_component(std::string_view text);

// The result-page readers; error "CSS selector parse error".
core::Result<std::vector<SearchResult>> parse_bing_results(std::string_view html, std::size_t max_results);
core::Result<std::vector<SearchResult>> parse_duckduckgo_html_results(std::string_view html, std::size_t max_results);
core::Result<std::vector<SearchResult>> parse_duckduckgo_lite_results(std::string_view html, std::size_t max_results);
core::Result<std::vector<SearchResult>> parse_sogou_results(std::string_view html, std::size_t max_results);

// The target of a DuckDuckGo redirect link (its percent-decoded uddg= value), or the link as is.
std::string unwrap_duckduckgo_redirect(std::string_view link);

// The first max_results elements of Tavily's "results" list, one hit each (empty texts for
// members that are missing or not texts).
std::vector<SearchResult> tavily_results_from_json(const core::Json& results, std::size_t max_results);

}  // namespace agent
