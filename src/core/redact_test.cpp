#include "core/redact.hpp"

#include <gtest/gtest.h>

namespace {

const std::string kKey = "sk-0123456789abcdefghijklmnopqrs";  // 32 bytes
const std::string x(std::size_t n) { return std::string(n, 'x'); }

TEST(Redact, EveryOccurrenceLongestFirst) {
  EXPECT_EQ(core::redact_secrets("a KEY b KEY", {"KEY"}), "a [REDACTED] b [REDACTED]");
  EXPECT_EQ(core::redact_secrets("user:pass@host", {"pass", "user:pass"}), "[REDACTED]@host");
  EXPECT_EQ(core::redact_secrets("nothing", {"", "absent"}), "nothing");
}

TEST(Redact, RedactsBeforeCuttingAndAtTheCut) {
  struct Case { const char* what; std::string body; std::string text; } cases[] = {
      // The key straddles byte 500 of the body: redacted whole, the cut comes later.
      {"straddling", x(469) + kKey + x(100), x(469) + "[REDACTED]" + x(21) + "..."},
      {"short body", x(3) + kKey, x(3) + "[REDACTED]"},
      // The sender broke the key off (a capped body): its beginning still counts as the key.
      {"broken off by the sender", x(10) + kKey.substr(0, 20), x(10) + "[REDACTED]"},
      // The cut itself ends in the key's beginning.
      {"broken off by the cut", x(480) + kKey.substr(0, 20) + "zz" + x(50), x(480) + "[REDACTED]..."},
      {"eight characters", x(5) + kKey.substr(0, 8), x(5) + "[REDACTED]"},
      {"seven are not the key", x(5) + kKey.substr(0, 7), x(5) + kKey.substr(0, 7)},
      {"whole", x(500), x(500)},
      {"cut", x(501), x(500) + "..."},
      // The 500th byte falls inside a three-byte character: cut before it.
      {"character boundary", x(498) + "中b", x(498) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(core::redact_and_cut(c.body, {"", kKey}), c.text) << c.what;
  // With several secrets, the longest beginning at the end is taken.
  EXPECT_EQ(core::redact_and_cut("a " + kKey.substr(0, 12), {"sk-01234567zzz", kKey}), "a [REDACTED]");
}

}  // namespace
