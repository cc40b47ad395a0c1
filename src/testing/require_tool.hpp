#pragma once
// A test that needs an outside tool (tinyproxy, chromium, Xvfb, …) skips itself on a developer's
// machine without it, but fails under CI=true: there scripts/setup installs every tool, so a
// missing one is a broken install, not a reason to pass.
//
//   ZV_REQUIRE_TOOL(zv_testing::tinyproxy_installed(), "tinyproxy");
//
// The same for what the machine gives that CI has (root, cgroups): a developer's machine without it
// skips the test, CI fails it.
//
//   ZV_REQUIRE_MACHINE(::geteuid() == 0, "root, to mount a drive stand-in");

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

#define ZV_REQUIRE_MACHINE(present, what)                                                           \
  do {                                                                                             \
    if (!(present)) {                                                                              \
      if (::zv_testing::running_in_ci()) FAIL() << "CI runs with " << (what) << ", which this run lacks"; \
      else GTEST_SKIP() << "needs " << (what);                                                     \
    }                                                                                              \
  } while (false)
