#pragma once
// The search environment of a test, built up piece by piece and installed whole: a window of its
// own (a scripted one, or the desktop shell's real one) and pauses of its own. A test that changes
// a piece installs the whole again; reset_search_env() leaves the default-made one.

#include <memory>
#include <utility>

#include "agent/web/search_env.hpp"

namespace agent::testing {

inline SearchEnv& test_search_env() {
  static SearchEnv e;
  return e;
}

inline void use_search_window(std::shared_ptr<SearchWindowHost> window) {
  test_search_env().window = std::move(window);
  install_search_env(test_search_env());
}

inline void use_webview_timings(WebviewTimings timings) {
  test_search_env().webview = timings;
  install_search_env(test_search_env());
}

inline void reset_search_env() {
  test_search_env() = SearchEnv{};
  install_search_env(SearchEnv{});
}

}  // namespace agent::testing
