#pragma once
// The two readings of a shell line that command safety judges (agent/command_safety/command_safety.hpp): the
// reading of /bin/sh (single and double quotes, backslashes; `;` `&` `&&` `||` `|` `(` `)` and new
// lines between commands; redirections apart; substitutions noted with the lines inside them),
// and the quote-blind one, split on the separators regardless of quotes. A reading holds the
// words of each simple command and its redirection targets; the shell reading also keeps its
// tokens in line order (each word and each operator between words), which the shapes of
// agent/command_safety/command_exhaust.hpp read.
//
// Words are views into one buffer per reading (the line lower-cased, or the unquoted text the
// lexer writes), so reading a line costs a handful of allocations whatever its length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent::command_text {

// The length in bytes of the Unicode White_Space character (as UTF-8) that starts at s[i]; 0
// when none does.
std::size_t white_space_at(std::string_view s, std::size_t i);

struct Word {
  std::string_view text;  // quotes removed, ASCII lower-cased
  bool expands = false;   // made by expansion or globbing (an unquoted `$`, `*`, `?`, `[` or brace)
};

struct Segment {
  std::size_t first_word = 0, word_count = 0;
  std::size_t first_target = 0, target_count = 0;  // redirection targets
};

// An operator of the shell reading: `(`, `)`, `|` (also `|&`), `||`, `&&`, a lone `&`, and `;` or
// a new line. Redirections (`2>&1`, `&>`) are none of these.
enum class Op : std::uint8_t { None, Open, Close, Pipe, Or, And, Background, Sequence };

// A word (op None: words[word]) or an operator.
struct Token {
  Op op = Op::None;
  std::size_t word = 0;
};

struct Reading {
  std::string buffer;  // the text the views point into; never reallocated once filled
  std::vector<Word> words;
  std::vector<std::string_view> targets;
  std::vector<Segment> segments;
  std::vector<Token> tokens;          // the shell reading's only
  bool substitution = false;          // $(…), backticks, <(…) or >(…) somewhere
  std::vector<std::string> hidden;    // the command lines inside those substitutions
};

// The quote-blind reading: separators cut even inside quotes; each white-space separated piece
// has its leading and trailing double, then single quotes removed.
void read_quote_blind(std::string_view line, Reading& r);
// The reading of /bin/sh.
void read_shell(std::string_view line, Reading& r);

}  // namespace agent::command_text
