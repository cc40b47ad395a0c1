#include "agent/command_safety/command_exhaust.hpp"

#include <optional>
#include <vector>

#include <algorithm>
#include <array>

namespace agent::command_text {

namespace {

// The tokens from..to of one reading.
struct Span {
  const Reading& r;
  std::size_t from, to;
};

std::string_view word_at(const Reading& r, std::size_t i) {
  const Token& t = r.tokens[i];
  return t.op == Op::None ? r.words[t.word].text : std::string_view();
}

bool op_at(const Reading& r, std::size_t i, Op op) { return i < r.tokens.size() && r.tokens[i].op == op; }
bool word_is(const Reading& r, std::size_t i, std::string_view w) {
  return i < r.tokens.size() && r.tokens[i].op == Op::None && word_at(r, i) == w;
}

bool name_char(char c) { return c == '_' || c == '-' || c == ':' || c == '.' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_name(std::string_view w) { return !w.empty() && std::all_of(w.begin(), w.end(), name_char); }

std::string_view basename_of(std::string_view w) {
  const std::size_t slash = w.find_last_of('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// A lone `&` in a word's text: a program sent to the background (not `&&`, `>&` or `&>`).
bool has_lone_ampersand(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') continue;
    const char before = i > 0 ? s[i - 1] : ' ', after = i + 1 < s.size() ? s[i + 1] : ' ';
    if (before != '&' && after != '&' && before != '>' && before != '<' && after != '>') return true;
  }
  return false;
}

bool backgrounds(const Span& s) {
  for (std::size_t i = s.from; i < s.to; ++i) {
    if (s.r.tokens[i].op == Op::Background) return true;
    if (s.r.tokens[i].op == Op::None && has_lone_ampersand(word_at(s.r, i))) return true;
  }
  return false;
}

bool pipes(const Span& s) {
  for (std::size_t i = s.from; i < s.to; ++i)
    if (s.r.tokens[i].op == Op::Pipe) return true;
  return false;
}

bool names(const Span& s, std::string_view name) {
  for (std::size_t i = s.from; i < s.to; ++i)
    if (word_is(s.r, i, name)) return true;
  return false;
}

// The body of the group that opens at token `open` (a `{` word up to its `}`, or `(` up to its
// `)`); to the end of the line when it is not closed. Nothing when no group opens there.
std::optional<Span> group_at(const Reading& r, std::size_t open) {
  const bool brace = word_is(r, open, "{");
  if (!brace && !op_at(r, open, Op::Open)) return std::nullopt;
  int depth = 0;
  for (std::size_t i = open; i < r.tokens.size(); ++i) {
    if (brace ? word_is(r, i, "{") : op_at(r, i, Op::Open)) ++depth;
    else if ((brace ? word_is(r, i, "}") : op_at(r, i, Op::Close)) && --depth == 0) return Span{r, open + 1, i};
  }
  return Span{r, open + 1, r.tokens.size()};
}

bool is_self_calling_spawner(const Reading& r) {
  for (std::size_t i = 0; i < r.tokens.size(); ++i) {
    std::string_view name;
    std::size_t body_at = 0;
    if (word_is(r, i, "function") && i + 1 < r.tokens.size() && is_name(word_at(r, i + 1))) {
      name = word_at(r, i + 1);  // `function name { … }`, `function name() { … }`
      body_at = op_at(r, i + 2, Op::Open) && op_at(r, i + 3, Op::Close) ? i + 4 : i + 2;
    } else if (is_name(word_at(r, i)) && op_at(r, i + 1, Op::Open) && op_at(r, i + 2, Op::Close)) {
      name = word_at(r, i);  // `name() { … }`, `name() ( … )`
      body_at = i + 3;
    } else {
      continue;
    }
    const auto body = group_at(r, body_at);
    if (body && names(*body, name) && (backgrounds(*body) || pipes(*body))) return true;
  }
  return false;
}

// Whether the condition of a loop (its tokens, separators left out) is always true for `while`
// (false for `until`).
bool endless_condition(const Reading& r, std::size_t from, std::size_t to, bool until) {
  std::vector<std::size_t> c;
  for (std::size_t i = from; i < to; ++i)
    if (r.tokens[i].op != Op::Sequence) c.push_back(i);
  if (c.size() == 1 && r.tokens[c[0]].op == Op::None) {
    const std::string_view w = word_at(r, c[0]);
    if (until) return basename_of(w) == "false";
    return w == ":" || basename_of(w) == "true";
  }
  if (until) return false;
  if (c.size() == 3) return word_is(r, c[0], "[") && word_is(r, c[1], "1") && word_is(r, c[2], "]");
  return c.size() == 5 && op_at(r, c[0], Op::Open) && op_at(r, c[1], Op::Open) && word_is(r, c[2], "1") &&
         op_at(r, c[3], Op::Close) && op_at(r, c[4], Op::Close);
}

// `for ((;;))`: the arithmetic loop with no condition.
bool endless_for(const Reading& r, std::size_t from, std::size_t to) {
  static constexpr std::array<Op, 6> shape{Op::Open, Op::Open, Op::Sequence, Op::Sequence, Op::Close, Op::Close};
  if (to - from < shape.size()) return false;
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (r.tokens[from + k].op != shape[k]) return false;
  return true;
}

bool is_endless_spawning_loop(const Reading& r) {
  for (std::size_t i = 0; i < r.tokens.size(); ++i) {
    const std::string_view w = word_at(r, i);
    if (w != "while" && w != "until" && w != "for") continue;
    std::size_t body = i + 1;
    while (body < r.tokens.size() && !word_is(r, body, "do")) ++body;
    if (body == r.tokens.size()) continue;
    const bool endless = w == "for" ? endless_for(r, i + 1, body) : endless_condition(r, i + 1, body, w == "until");
    if (!endless) continue;
    // The body runs to the `done` of this `do`, past the loops inside it.
    int depth = 0;
    std::size_t done = body;
    for (; done < r.tokens.size(); ++done) {
      if (word_is(r, done, "do")) ++depth;
      else if (word_is(r, done, "done") && --depth == 0) break;
    }
    if (backgrounds(Span{r, body + 1, done})) return true;
  }
  return false;
}

}  // namespace

bool exhausts_the_machine(const Reading& shell) { return is_self_calling_spawner(shell) || is_endless_spawning_loop(shell); }

}  // namespace agent::command_text
