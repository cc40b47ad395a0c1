#pragma once
// The web_search and web_fetch tools, which the chat turn runs itself (they block on the network:
// call them off the command thread), and the two browser-driven searches behind web_search.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "agent/web_engines.hpp"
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

// The desktop shell's hidden search window, as the webview search drives it. The shell carries
// every call out on its interface thread and blocks the caller until it is done. The window has
// its own ephemeral web context: no command bridge, no program scheme, none of the main page's
// storage.
class SearchWindowHost {
 public:
  virtual ~SearchWindowHost() = default;
  virtual bool window_exists() = 0;
  // Builds the hidden window (1 x 1 at -10000, -10000, not shown, no decorations) on the address.
  virtual core::Status open(const std::string& url) = 0;
  virtual core::Status evaluate(const std::string& script) = 0;
  virtual core::Result<std::string> title() = 0;
  virtual void close() = 0;
};
// Set once by the desktop shell at start-up; none in --serve mode.
void set_search_window_host(std::shared_ptr<SearchWindowHost> host);
std::shared_ptr<SearchWindowHost> search_window_host();

struct WebviewTimings {
  std::chrono::milliseconds after_leftover_close{200};
  std::chrono::milliseconds after_open{3000};
  std::chrono::milliseconds polling{15000};
  std::chrono::milliseconds after_failed_eval{500};
  std::chrono::milliseconds before_title{800};
  std::chrono::milliseconds after_failed_title{1000};
  std::chrono::milliseconds between_polls{1000};
  std::chrono::milliseconds after_close{100};
};

// Bing, Baidu and Google in turn in the hidden window, one at a time across the whole process:
// the first engine's hits handed back through the page title (at most max_results), or the last
// engine's error.
core::Result<std::vector<SearchResult>> webview_search(SearchWindowHost& host, std::string_view query,
                                                       std::size_t max_results);

namespace web_testing {
void set_webview_timings(std::optional<WebviewTimings> timings);
}  // namespace web_testing

}  // namespace agent
