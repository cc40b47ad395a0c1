// The allow-list: which lines a pattern of the user covers (shown by the settings preview).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/command_safety/command_safety.hpp"

namespace {

TEST(CommandSafety, AllowListPatterns) {
  struct Match {
    const char* line;
    const char* pattern;
    bool want;
  } cases[] = {
      {"git", "git", true}, {"git status", "git", true}, {"git&", "git", true}, {"git\tlog", "git", true},
      {"gitk", "git", false}, {"git status; ls", "git", false}, {"git status && rm x", "git *", false},
      {"git log | head", "git", false}, {"git\nls", "git", false},
      // A lone `&` and a substitution do not cut the line; separators cut it regardless of quotes.
      {"git log & ls", "git", true}, {"git log $(ls)", "git *", true}, {"git commit -m \"a;b\"", "git *", false},
      {"git commit -m 'a||b'", "git *", false},
      {"npm test", "npm *", true}, {"npm run build", "npm *", true}, {"NPM test", "npm *", false},
      {"npm", "npm *", false}, {"npm", "npm*", true}, {"cargo t", "cargo ?", true}, {"cargo 测", "cargo ?", true},
      {"cargo tt", "cargo ?", false}, {"make a b", "make *b", true}, {"", "git", false}, {"", "*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::command_matches_pattern(c.line, c.pattern), c.want) << c.line << " ~ " << c.pattern;

  const std::vector<std::string> patterns{"git *", "npm *", "git", "git status"};
  std::size_t cursor = 0;
  std::vector<std::string> found;
  while (auto p = agent::find_matching_allowed_command(patterns, cursor, "git status")) found.push_back(*p);
  EXPECT_EQ(found, (std::vector<std::string>{"git *", "git", "git status"}));
  EXPECT_EQ(cursor, patterns.size());
}

}  // namespace
