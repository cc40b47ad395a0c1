// The scoped environment override, judged against the C library's own calls: each test sets up
// and looks at its own variables with setenv, unsetenv and getenv, not through the override.
#include "testing/scoped_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace zv_testing {
namespace {

constexpr const char* kName = "ZV_SCOPED_ENV_TEST";

std::optional<std::string> now(const char* name = kName) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void put(const std::optional<std::string>& value, const char* name = kName) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

// The variables are this test binary's own; none is left behind.
class ScopedEnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* n : {kName, "ZV_SCOPED_ENV_TEST_2"}) ::unsetenv(n);
  }
};

TEST_F(ScopedEnvTest, EachChangeEndsWithTheValueFoundSetOrUnset) {
  struct Case {
    const char* what;
    std::optional<std::string> found, wanted;
  } cases[] = {
      {"set over a set value", "found", "wanted"},
      {"set over an unset one", std::nullopt, "wanted"},
      {"unset over a set one", "found", std::nullopt},
      {"unset over an unset one", std::nullopt, std::nullopt},
      {"set to empty over a set one", "found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.found);
    {
      ScopedEnvOverride o(kName, c.wanted);
      EXPECT_EQ(now(), c.wanted);
    }
    EXPECT_EQ(now(), c.found);
  }
}

TEST_F(ScopedEnvTest, NestedOverridesOfOneNamePutBackInReverseOrder) {
  put("outside");
  {
    ScopedEnvOverride first(kName, "first");
    {
      ScopedEnvOverride second(kName, std::nullopt);
      {
        ScopedEnvOverride third(kName, "third");
        EXPECT_EQ(now(), "third");
      }
      EXPECT_EQ(now(), std::nullopt);
    }
    EXPECT_EQ(now(), "first");
  }
  EXPECT_EQ(now(), "outside");

  // One override naming a variable twice is the same nesting.
  {
    ScopedEnvOverride both{{kName, "a"}, {"ZV_SCOPED_ENV_TEST_2", "other"}, {kName, std::nullopt}};
    EXPECT_EQ(now(), std::nullopt);
    EXPECT_EQ(now("ZV_SCOPED_ENV_TEST_2"), "other");
  }
  EXPECT_EQ(now(), "outside");
  EXPECT_EQ(now("ZV_SCOPED_ENV_TEST_2"), std::nullopt);
}

TEST_F(ScopedEnvTest, ANullValueUnsetsAsGetenvsNullMeansUnset) {
  put("found");
  const char* none = nullptr;
  {
    ScopedEnvOverride o(kName, none);
    EXPECT_EQ(now(), std::nullopt);
  }
  EXPECT_EQ(now(), "found");
}

TEST_F(ScopedEnvTest, AMovedOverridePutsBackOnceWhereItEnds) {
  put("found");
  std::optional<ScopedEnvOverride> held;
  {
    ScopedEnvOverride made(kName, "made");
    held.emplace(std::move(made));
  }
  EXPECT_EQ(now(), "made") << "the moved-from override put back what it no longer holds";
  held.reset();
  EXPECT_EQ(now(), "found");

  // Changed again through the optional, the held one ends before the next begins.
  held.emplace(kName, "first");
  held.emplace(kName, "second");
  EXPECT_EQ(now(), "second");
  held.reset();
  EXPECT_EQ(now(), "found");
}

TEST_F(ScopedEnvTest, ARefusedNamePutsBackTheChangesBeforeIt) {
  put("found");
  EXPECT_THROW(ScopedEnvOverride({{kName, "changed"}, {"NOT=A NAME", "x"}}), std::invalid_argument);
  EXPECT_EQ(now(), "found");
  EXPECT_THROW(ScopedEnvOverride("", "x"), std::invalid_argument);
}

// Local time follows an override of TZ both ways, without the test calling tzset.
TEST_F(ScopedEnvTest, LocalTimeFollowsTZ) {
  const std::optional<std::string> tz = now("TZ");
  put("UTC", "TZ");
  ::tzset();
  const auto hour_at_epoch = [] {
    const time_t t = 0;
    tm out{};
    ::localtime_r(&t, &out);
    return out.tm_hour;
  };
  EXPECT_EQ(hour_at_epoch(), 0);
  {
    ScopedEnvOverride shanghai("TZ", "Asia/Shanghai");
    EXPECT_EQ(hour_at_epoch(), 8);
  }
  EXPECT_EQ(hour_at_epoch(), 0);
  put(tz, "TZ");
  ::tzset();
}

}  // namespace
}  // namespace zv_testing
