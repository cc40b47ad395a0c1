#pragma once
// The search environment of a test, a piece at a time: a window of its own (a scripted one, or
// the desktop shell's real one) and pauses of its own. Each piece holds for the scope of what
// installs it, with the rest as installed before; the environment before comes back when that
// scope ends.

#include <memory>
#include <utility>

#include "agent/web/search_env.hpp"
#include "testing/scoped_install.hpp"

namespace agent::testing {

using SearchEnvScope = zv_testing::ScopedInstall<SearchEnv>;

[[nodiscard]] inline SearchEnvScope use_search_window(std::shared_ptr<SearchWindowHost> window) {
  return {search_env, install_search_env, [&](SearchEnv& e) { e.window = std::move(window); }};
}

[[nodiscard]] inline SearchEnvScope use_webview_timings(WebviewTimings timings) {
  return {search_env, install_search_env, [&](SearchEnv& e) { e.webview = timings; }};
}

}  // namespace agent::testing
