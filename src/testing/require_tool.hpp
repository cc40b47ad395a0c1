#pragma once
// A test that needs an outside tool (tinyproxy, chromium, Xvfb, …) skips itself on a developer's
// machine without it, but fails under CI=true: there scripts/setup installs every tool, so a
// missing one is a broken install, not a reason to pass.
//
//   ZV_REQUIRE_TOOL(zv_testing::tinyproxy_installed(), "tinyproxy");

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace zv_testing {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace zv_testing

#define ZV_REQUIRE_TOOL(present, what)                                                              \
  do {                                                                                             \
    if (!(present)) {                                                                              \
      if (::zv_testing::running_in_ci()) FAIL() << (what) << " is missing under CI=true (scripts/setup installs it)"; \
      else GTEST_SKIP() << (what) << " is not installed";                                          \
    }                                                                                              \
  } while (false)
