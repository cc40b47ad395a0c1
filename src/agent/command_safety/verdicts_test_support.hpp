#pragma once
// The verdict tables of the command safety tests: each line judged by judge_command,
// is_dangerous_command and command_needs_approval, which must agree with the verdict wanted.

#include <gtest/gtest.h>

#include <initializer_list>

#include "agent/command_safety/command_safety.hpp"

namespace agent::command_safety_testing {

constexpr auto D = CommandVerdict::Dangerous;
constexpr auto N = CommandVerdict::NeedsApproval;
constexpr auto H = CommandVerdict::Harmless;

struct Case {
  const char* line;
  CommandVerdict want;
};

inline const char* word(CommandVerdict v) { return v == D ? "dangerous" : v == N ? "needs approval" : "harmless"; }

inline void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_STREQ(word(judge_command(c.line)), word(c.want)) << c.line;
    EXPECT_EQ(is_dangerous_command(c.line), c.want == D) << c.line;
    EXPECT_EQ(command_needs_approval(c.line), c.want != H) << c.line;
  }
}

}  // namespace agent::command_safety_testing
