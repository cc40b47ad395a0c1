#pragma once
// The web_search and web_fetch tools, which the chat turn runs itself (they block on the network:
// call them off the command thread), and the two browser-driven searches behind web_search.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/web/search_env.hpp"
#include "agent/tools.hpp"
#include "agent/web/web_engines.hpp"
#include "core/error.hpp"

namespace agent {

// web_search: `query` (required, trimmed), `mode` ("auto" by default, or one of "tavily",
// "duckduckgo", "bing", "sogou", "browser", "webview"; any other text is "auto"), `max_results`
// (a non-negative integer capped at 10; anything else is 5). Hits as an indented JSON text, or,
// when every step found nothing, an advice text naming each failed step, still a success.
ToolResult execute_web_search_tool(std::string_view arguments);

// The indented JSON text handed to the model: {"query", "total_results", "results"}.
std::string write_search_response(std::string_view query, const std::vector<SearchResult>& results);

// web_fetch: `url` (required, trimmed). Zhihu pages through the local browser first, then the
// reader service twice, then the page itself; the first text found, at most 8192 characters.
ToolResult execute_web_fetch_tool(std::string_view arguments);

// The readable text of a Zhihu page's initial-state JSON (questions, answers by votes, articles),
// or nothing.
std::optional<std::string> extract_zhihu_initial_state(std::string_view html);

// The local headless browser on the two Bing sites in turn: hits, possibly none, or the error.
core::Result<std::vector<SearchResult>> headless_browser_search(std::string_view query, std::size_t max_results);

// Bing, Baidu and Google in turn in the hidden window, one at a time across the whole process:
// the first engine's hits handed back through the page title (at most max_results), or the last
// engine's error. Its pauses are the installed search environment's.
core::Result<std::vector<SearchResult>> webview_search(SearchWindowHost& host, std::string_view query,
                                                       std::size_t max_results);

}  // namespace agent
