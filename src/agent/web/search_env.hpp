#pragma once
// What the web search's browser-driven step takes from its surroundings: the desktop shell's
// hidden search window and the pauses of a search in it. The desktop shell installs one with its
// window while its loop runs; `--serve` has none (the default-made one: no window, the usual
// pauses). A test builds its own. A search reads the one installed when it starts.

#include <chrono>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace agent {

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

struct SearchEnv {
  std::shared_ptr<SearchWindowHost> window;  // null: no hidden window (the webview step is unavailable)
  WebviewTimings webview;
};

void install_search_env(SearchEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const SearchEnv> search_env();

}  // namespace agent
