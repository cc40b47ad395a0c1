// The readings of a line: the lists' splitting, and what the shell reading sees.

#include "agent/command_safety/command_lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/command_safety/command_safety.hpp"

namespace {

TEST(CommandSafety, SplittingAsTheListsHaveIt) {
  // A lone `&` does not split here, so "g & h" stays one segment, while the white space inside
  // "b\t c" shrinks to one space and the empty piece between the two new lines is dropped.
  EXPECT_EQ(agent::split_command_segments("  a  &&  b\t c || d | e;f\n\ng & h "),
            (std::vector<std::string>{"a", "b c", "d", "e", "f", "g & h"}));
  EXPECT_TRUE(agent::split_command_segments(" ;; \n ").empty());
  // Double quotes come off before single ones: "'x'" loses both pairs, but '"It"' keeps its inner
  // double quotes, and a word left empty is dropped.
  EXPECT_EQ(agent::split_command_words("  \"Git\"   'Status' '\"It\"' \"'x'\" \"\" "),
            (std::vector<std::string>{"git", "status", "\"it\"", "x"}));
  // Only ASCII letters are lower-cased, so Ä stays, and U+3000 separates words.
  EXPECT_EQ(agent::split_command_words("ÄB\u3000x"), (std::vector<std::string>{"Äb", "x"}));
}

// The shell reading's tokens, words quoted as '…', and its redirection targets and substitutions.
std::string tokens_of(const agent::command_text::Reading& r) {
  using agent::command_text::Op;
  std::string out;
  for (const auto& t : r.tokens) {
    if (!out.empty()) out += ' ';
    switch (t.op) {
      // The quotes make an empty word visible as '', which is what a substitution leaves in the
      // line.
      case Op::None: out += "'" + std::string(r.words[t.word].text) + "'"; break;
      case Op::Open: out += "("; break;
      case Op::Close: out += ")"; break;
      case Op::Pipe: out += "|"; break;
      case Op::Or: out += "||"; break;
      case Op::And: out += "&&"; break;
      case Op::Background: out += "&"; break;
      case Op::Sequence: out += ";"; break;
    }
  }
  return out;
}

TEST(CommandLexer, TheShellReading) {
  struct Case {
    const char* line;
    const char* tokens;
    std::vector<std::string> targets;
    std::vector<std::string> hidden;
  };
  // In `$'\''` the escaped quote does not end the string, so the `;` after it still separates and
  // `reboot` starts a command.
  const Case cases[] = {
      {"f(){ f|f& };f", "'f' ( ) '{' 'f' | 'f' & '}' ; 'f'", {}, {}},
      {"a && b || c; d\ne |& f", "'a' && 'b' || 'c' ; 'd' ; 'e' | 'f'", {}, {}},
      {"R''eboot \"a b\" c\\ d 'x;y'", "'reboot' 'a b' 'c d' 'x;y'", {}, {}},
      {"make 2>&1 | tee log &> /dev/null", "'make' | 'tee' 'log'", {"1", "/dev/null"}, {}},
      {"echo $'\\''; reboot", "'echo' '$'' ; 'reboot'", {}, {}},
      {"ls $(rm -rf /) `date` <(ls x)", "'ls' '' '' ''", {}, {"rm -rf /", "date", "ls x"}},
      {"echo hi # ; reboot", "'echo' 'hi'", {}, {}},
      {"while ((1)); do x & done", "'while' ( ( '1' ) ) ; 'do' 'x' & 'done'", {}, {}},
  };
  for (const auto& c : cases) {
    agent::command_text::Reading r;
    agent::command_text::read_shell(c.line, r);
    EXPECT_EQ(tokens_of(r), c.tokens) << c.line;
    EXPECT_EQ(std::vector<std::string>(r.targets.begin(), r.targets.end()), c.targets) << c.line;
    EXPECT_EQ(r.hidden, c.hidden) << c.line;
    // Judge::line looks at the hidden lines only when this flag is set.
    EXPECT_EQ(r.substitution, !c.hidden.empty()) << c.line;
  }
}

}  // namespace
