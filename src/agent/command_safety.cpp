// Command safety: the shell reading of a line, the rules by command word, and allow-list matching.
//
// Words are views into one buffer per reading (the line lower-cased, or the unquoted text the
// lexer writes), so judging a line costs a handful of allocations whatever its length.

#include "agent/command_safety.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/strings.hpp"

namespace agent {

namespace {

// Nested scripts are followed while the depth is below this; deeper ones cannot be judged.
constexpr std::uint8_t kMaxNestedDepth = 2;
// Wrappers and prefixes peeled off one segment before its command word is found.
constexpr int kMaxPrefixSteps = 32;

// ---- white space (the Unicode White_Space characters, as UTF-8 bytes) ---------------------------

inline std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  const std::string_view rest = s.substr(i);
  if (c == 0xC2) return rest.size() >= 2 && (rest[1] == '\x85' || rest[1] == '\xA0') ? 2 : 0;
  if (rest.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(rest[1]), b2 = static_cast<unsigned char>(rest[2]);
  if (c == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
  if (c == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  if (b1 == 0x80) return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
  return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
}

using core::ascii_lower;

// ---- readings of a line -----------------------------------------------------------------------

struct Word {
  std::string_view text;  // quotes removed, ASCII lower-cased
  bool expands = false;   // made by expansion or globbing (an unquoted `$`, `*`, `?`, `[` or brace)
};

struct Segment {
  std::size_t first_word = 0, word_count = 0;
  std::size_t first_target = 0, target_count = 0;  // redirection targets
};

struct Reading {
  std::string buffer;  // the text the views point into; never reallocated once filled
  std::vector<Word> words;
  std::vector<std::string_view> targets;
  std::vector<Segment> segments;
  bool substitution = false;          // $(…), backticks, <(…) or >(…) somewhere
  std::vector<std::string> hidden;    // the command lines inside those substitutions
};

// Bytes that end a quote-blind word: separators, ASCII blanks, and the lead bytes of the wider
// Unicode spaces (checked in full when met).
constexpr std::array<bool, 256> make_word_stops() {
  std::array<bool, 256> t{};
  for (unsigned char c : {';', '\n', '|', '&', ' ', '\t', '\v', '\f', '\r'}) t[c] = true;
  for (unsigned c : {0xC2u, 0xE1u, 0xE2u, 0xE3u}) t[c] = true;
  return t;
}
constexpr auto kWordStops = make_word_stops();

void reserve_for(Reading& r, std::size_t line_size) {
  r.words.reserve(line_size / 4 + 4);
  r.segments.reserve(4);
}

// The quote-blind reading: separators cut even inside quotes; each white-space separated piece
// has its leading and trailing double, then single quotes removed.
void read_quote_blind(std::string_view line, Reading& r) {
  r.buffer = ascii_lower(line);
  reserve_for(r, line.size());
  const std::string_view s = r.buffer;
  Segment seg;
  seg.first_word = r.words.size();
  auto end_segment = [&] {
    seg.word_count = r.words.size() - seg.first_word;
    if (seg.word_count > 0) r.segments.push_back(seg);
    seg = Segment{};
    seg.first_word = r.words.size();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ';' || c == '\n' || c == '|') {
      end_segment();
      ++i;
      continue;
    }
    if (c == '&' && i + 1 < s.size() && s[i + 1] == '&') {
      end_segment();
      i += 2;
      continue;
    }
    if (std::size_t n = white_space_at(s, i)) {
      i += n;
      continue;
    }
    std::size_t j = i + 1;
    for (; j < s.size(); ++j) {
      if (!kWordStops[static_cast<unsigned char>(s[j])]) continue;
      const char d = s[j];
      if (d == ';' || d == '\n' || d == '|' || (d == '&' && j + 1 < s.size() && s[j + 1] == '&')) break;
      if (d != '&' && white_space_at(s, j) != 0) break;
    }
    std::string_view w = s.substr(i, j - i);
    i = j;
    while (!w.empty() && w.front() == '"') w.remove_prefix(1);
    while (!w.empty() && w.back() == '"') w.remove_suffix(1);
    while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
    if (!w.empty()) r.words.push_back(Word{w, false});
  }
  end_segment();
}

// Bytes the shell reading treats specially; runs of other bytes are copied as they are.
constexpr std::array<bool, 256> make_lexer_specials() {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \t\r\v\f\n;()|&<>#\\'\"`$*?[{")) t[c] = true;
  return t;
}
constexpr auto kLexerSpecials = make_lexer_specials();

// The reading of /bin/sh: quotes, backslashes, separators, redirections, substitutions.
class ShellLexer {
 public:
  ShellLexer(std::string_view line, Reading& r) : s_(line), r_(r) {
    // Unquoted text is never longer than the line, so the views stay valid.
    r_.buffer.reserve(line.size() + 1);
    reserve_for(r_, line.size());
    seg_.first_word = 0;
  }

  void read() {
    while (i_ < s_.size()) step();
    end_word();
    end_segment();
  }

 private:
  void put(char c) {
    if (!has_word_) {
      has_word_ = true;
      word_start_ = r_.buffer.size();
    }
    r_.buffer.push_back(ascii_lower(c));
  }
  void start_word() {
    if (!has_word_) {
      has_word_ = true;
      word_start_ = r_.buffer.size();
    }
  }

  void step() {
    const char c = s_[i_];
    if (!kLexerSpecials[static_cast<unsigned char>(c)]) {
      std::size_t j = i_ + 1;
      while (j < s_.size() && !kLexerSpecials[static_cast<unsigned char>(s_[j])]) ++j;
      start_word();
      for (; i_ < j; ++i_) r_.buffer.push_back(ascii_lower(s_[i_]));
      return;
    }
    switch (c) {
      case ' ': case '\t': case '\r': case '\v': case '\f':
        end_word();
        ++i_;
        return;
      case '\n': case ';': case '(': case ')':
        end_word();
        end_segment();
        ++i_;
        return;
      case '|':
        end_word();
        end_segment();
        i_ += (i_ + 1 < s_.size() && (s_[i_ + 1] == '|' || s_[i_ + 1] == '&')) ? 2 : 1;
        return;
      case '&':
        end_word();
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '>') {  // &> and &>> send both streams
          i_ += 2;
          if (i_ < s_.size() && s_[i_] == '>') ++i_;
          expect_target_ = true;
          return;
        }
        end_segment();
        i_ += (i_ + 1 < s_.size() && s_[i_ + 1] == '&') ? 2 : 1;
        return;
      case '<': case '>':
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {  // process substitution
          r_.substitution = true;
          start_word();
          i_ += 2;
          r_.hidden.emplace_back(take_parenthesised());
          return;
        }
        redirection();
        return;
      case '#':
        if (!has_word_) {  // a comment runs to the end of the line
          while (i_ < s_.size() && s_[i_] != '\n') ++i_;
          return;
        }
        break;
      case '\\':
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {  // line continuation
          i_ += 2;
          return;
        }
        start_word();
        if (i_ + 1 < s_.size()) put(s_[i_ + 1]);
        i_ += 2;
        return;
      case '\'': {
        start_word();
        const std::size_t end = s_.find('\'', i_ + 1);
        const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
        for (std::size_t k = i_ + 1; k < stop; ++k) put(s_[k]);
        i_ = stop == s_.size() ? stop : stop + 1;
        return;
      }
      case '"':
        start_word();
        double_quoted();
        return;
      case '`':
        backticks();
        return;
      case '$':
        expands_ = true;
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
          r_.substitution = true;
          start_word();
          i_ += 2;
          r_.hidden.emplace_back(take_parenthesised());
          return;
        }
        break;
      case '*': case '?': case '[': case '{':
        expands_ = true;
        break;
      default:
        break;
    }
    put(c);
    ++i_;
  }

  void double_quoted() {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char n = s_[i_ + 1];
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          put(n);
          i_ += 2;
          continue;
        }
        if (n == '\n') {
          i_ += 2;
          continue;
        }
      }
      if (c == '`') {
        backticks();
        continue;
      }
      if (c == '$') {
        expands_ = true;
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
          r_.substitution = true;
          i_ += 2;
          r_.hidden.emplace_back(take_parenthesised());
          continue;
        }
      }
      put(c);
      ++i_;
    }
    if (i_ < s_.size()) ++i_;  // the closing quote
  }

  void backticks() {
    r_.substitution = true;
    expands_ = true;
    start_word();
    std::string inner;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '`') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        inner += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      inner += s_[i_++];
    }
    if (i_ < s_.size()) ++i_;
    r_.hidden.push_back(std::move(inner));
  }

  // The text up to the parenthesis that closes one already opened (quotes respected), which is
  // skipped; the rest of the line when none closes it.
  std::string take_parenthesised() {
    const std::size_t start = i_;
    int depth = 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        const std::size_t end = s_.find('\'', i_ + 1);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
        continue;
      }
      if (c == '"') {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') i_ += (s_[i_] == '\\') ? 2 : 1;
        ++i_;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        std::string inner(s_.substr(start, i_ - start));
        ++i_;
        return inner;
      }
      ++i_;
    }
    i_ = s_.size();
    return std::string(s_.substr(start));
  }

  void redirection() {
    // Digits written right before the operator name a descriptor, not a word.
    if (has_word_ && !expands_) {
      const std::string_view w = std::string_view(r_.buffer).substr(word_start_);
      if (!w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos && word_unquoted_digits()) {
        r_.buffer.resize(word_start_);
        has_word_ = false;
      }
    }
    end_word();
    ++i_;
    while (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>' || s_[i_] == '|' || s_[i_] == '-')) ++i_;
    if (i_ < s_.size() && s_[i_] == '&') ++i_;  // >&2, <&0: the target is a descriptor
    expect_target_ = true;
  }
  // The descriptor digits must sit right before the operator in the line itself.
  bool word_unquoted_digits() const {
    const std::size_t len = r_.buffer.size() - word_start_;
    return i_ >= len && s_.substr(i_ - len, len) == std::string_view(r_.buffer).substr(word_start_);
  }

  void end_word() {
    if (!has_word_) return;
    const std::string_view text = std::string_view(r_.buffer).substr(word_start_);
    // The test command and brace groups are words of their own, not patterns.
    const bool expands = expands_ && text != "[" && text != "[[" && text != "{" && text != "}";
    if (expect_target_) {
      r_.targets.push_back(text);
      expect_target_ = false;
    } else {
      r_.words.push_back(Word{text, expands});
    }
    has_word_ = false;
    expands_ = false;
  }

  void end_segment() {
    expect_target_ = false;
    seg_.word_count = r_.words.size() - seg_.first_word;
    seg_.target_count = r_.targets.size() - seg_.first_target;
    if (seg_.word_count > 0 || seg_.target_count > 0) r_.segments.push_back(seg_);
    seg_ = Segment{};
    seg_.first_word = r_.words.size();
    seg_.first_target = r_.targets.size();
  }

  std::string_view s_;
  Reading& r_;
  std::size_t i_ = 0;
  bool has_word_ = false;
  bool expands_ = false;
  std::size_t word_start_ = 0;
  bool expect_target_ = false;
  Segment seg_;
};

// ---- rules by command word --------------------------------------------------------------------

using Words = std::span<const Word>;

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

std::string_view basename_of(std::string_view w) {
  const std::size_t slash = w.find_last_of('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

bool is_assignment(std::string_view w) {
  const std::size_t eq = w.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (std::size_t k = 0; k < eq; ++k) {
    const char c = w[k];
    const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (k > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool is_reserved_prefix(std::string_view w) {
  switch (w.size()) {
    case 1: return w == "!" || w == "{" || w == "}";
    case 2: return w == "if" || w == "fi" || w == "do" || w == "[[" || w == "]]";
    case 4: return w == "then" || w == "else" || w == "elif" || w == "done" || w == "case" || w == "esac";
    case 5: return w == "while" || w == "until";
    case 6: return w == "coproc";
    case 8: return w == "function";
    default: return false;
  }
}

// Normalises a removal or change target and tells whether it is the root, the home folder (of
// anyone: `~user`) or a top-level system folder (or everything inside one of them, written with a
// trailing "*"). A relative target climbs when its ".." leave the folder it starts from.
bool is_protected_target(std::string_view raw) {
  if (raw.empty()) return false;
  std::string_view rest = raw;
  bool absolute = false, relative = false;
  if (rest.front() == '/') {
    absolute = true;
  } else {
    std::string_view head;
    if (rest.front() == '~') {
      head = rest.substr(0, rest.find('/'));
    } else {
      for (std::string_view h : {"$home", "${home}"}) {
        if (rest == h || (rest.starts_with(h) && rest[h.size()] == '/')) {
          head = h;
          break;
        }
      }
    }
    relative = head.empty();
    rest.remove_prefix(head.size());
  }
  std::string_view parts[4];
  std::size_t count = 0, depth = 0;  // depth counts past the four kept
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t next = rest.find('/', pos);
    if (next == std::string_view::npos) next = rest.size();
    const std::string_view part = rest.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth > 0) --depth;
      else if (count > 0) --count;
      else if (!absolute) return true;  // above the home folder, or above the working folder
      continue;                         // ".." at the root stays at the root
    }
    if (count < 4 && depth == 0) parts[count++] = part;
    else ++depth;
  }
  if (relative) return false;  // below the working folder
  if (depth == 0 && count > 0 && parts[count - 1] == "*") --count;  // everything inside
  if (depth > 0) return false;
  if (!absolute) return count == 0;  // the home folder itself, or everything in it
  if (count == 0) return true;       // "/" or "/*"
  if (count != 1) return false;
  return one_of(parts[0], {"bin", "boot", "dev", "etc", "home", "lib", "lib32", "lib64", "libx32", "media", "mnt",
                           "opt", "proc", "root", "run", "sbin", "srv", "sys", "usr", "var"});
}

// The alternatives of the first brace list in a word ("a{b,c}d" gives "abd" and "acd"); the word
// itself when it holds none.
std::vector<std::string> brace_alternatives(std::string_view w) {
  const std::size_t open = w.find('{');
  if (open == std::string_view::npos) return {std::string(w)};
  int depth = 0;
  std::vector<std::size_t> commas;
  std::size_t close = std::string_view::npos;
  for (std::size_t k = open; k < w.size() && close == std::string_view::npos; ++k) {
    if (w[k] == '{') ++depth;
    else if (w[k] == '}' && --depth == 0) close = k;
    else if (w[k] == ',' && depth == 1) commas.push_back(k);
  }
  if (close == std::string_view::npos || commas.empty()) return {std::string(w)};
  std::vector<std::string> out;
  std::size_t from = open + 1;
  commas.push_back(close);
  for (std::size_t c : commas) {
    out.push_back(std::string(w.substr(0, open)) + std::string(w.substr(from, c - from)) + std::string(w.substr(close + 1)));
    from = c + 1;
  }
  return out;
}

// The worst place a removal or change target can reach. A parameter can hold anything; a glob
// reaches every entry of the folder before it; braces reach each of their alternatives; a
// relative path climbs with "..", or is anywhere once the line has moved to another folder.
bool target_reaches_protected(const Word& w, bool moved, int budget = 16) {
  const std::string_view t = w.text;
  if (t.empty()) return false;
  if (w.expands && t.find('$') != std::string_view::npos) return true;
  if (w.expands && t.find('{') != std::string_view::npos && budget > 0) {
    const auto alternatives = brace_alternatives(t);
    if (alternatives.size() > 1) {
      for (const auto& a : alternatives)
        if (target_reaches_protected(Word{a, true}, moved, budget - 1)) return true;
      return false;
    }
  }
  if (w.expands) {
    const std::size_t glob = t.find_first_of("*?[");
    if (glob != std::string_view::npos) {
      const std::size_t slash = t.rfind('/', glob);
      const std::string folder = slash == std::string_view::npos ? std::string() : std::string(t.substr(0, slash));
      if (slash != std::string_view::npos && is_protected_target(folder.empty() ? "/*" : folder + "/*")) return true;
      if (slash == std::string_view::npos && t.front() == '~') return true;
    }
  }
  if (is_protected_target(t)) return true;
  const bool rooted = t.front() == '/' || t.front() == '~' || t.starts_with("$home") || t.starts_with("${home}");
  return moved && !rooted;
}

bool is_block_device_target(std::string_view t) {
  if (!t.starts_with("/dev/")) return false;
  const std::string_view dev = t.substr(5);
  if (one_of(dev, {"null", "zero", "full", "random", "urandom", "tty", "stdin", "stdout", "stderr", "ptmx", "console"}))
    return false;
  return !(dev.starts_with("fd/") || dev.starts_with("pts/") || dev.starts_with("shm/"));
}

struct OptionShape {
  std::string_view short_with_arg;                        // letters whose option takes a value
  std::initializer_list<std::string_view> long_with_arg;  // "--user": the next word, unless "=value"
};

// Skips the option words of a wrapper from words[i]; stops at "--" (skipped) or the first word
// that is not an option.
std::size_t skip_options(Words w, std::size_t i, const OptionShape& shape) {
  while (i < w.size()) {
    const std::string_view a = w[i].text;
    if (a == "--") return i + 1;
    if (a.size() < 2 || a[0] != '-') return i;
    if (a.starts_with("--")) {
      const bool with_value = a.find('=') == std::string_view::npos && one_of(a, shape.long_with_arg);
      i += with_value ? 2 : 1;
      continue;
    }
    // A cluster such as "-nu": an option that takes a value takes the rest, or the next word.
    bool takes_next = false;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (shape.short_with_arg.find(a[k]) != std::string_view::npos) {
        takes_next = k + 1 == a.size();
        break;
      }
    }
    i += takes_next ? 2 : 1;
  }
  return i;
}

CommandVerdict stricter(CommandVerdict a, CommandVerdict b) { return a > b ? a : b; }

constexpr CommandVerdict H = CommandVerdict::Harmless, N = CommandVerdict::NeedsApproval, D = CommandVerdict::Dangerous;

class Judge {
 public:
  explicit Judge(std::uint8_t depth, bool moved = false) : depth_(depth), moved_(moved) {}

  CommandVerdict line(std::string_view text);

  // What the rules of the command words use.
  CommandVerdict nested(std::string_view script) const {
    if (depth_ >= kMaxNestedDepth) return CommandVerdict::NeedsApproval;
    return Judge(static_cast<std::uint8_t>(depth_ + 1), moved_).line(script);
  }
  CommandVerdict nested_words(Words w, std::size_t from) const {
    if (from >= w.size()) return CommandVerdict::Harmless;
    std::string script;
    for (std::size_t k = from; k < w.size(); ++k) {
      if (k > from) script += ' ';
      script += w[k].text;
    }
    return nested(script);
  }
  CommandVerdict command(Words w, bool unseen_targets);
  bool risky(const Word& w) const { return target_reaches_protected(w, moved_); }
  bool moved() const { return moved_; }
  void move_away() { moved_ = true; }

 private:
  CommandVerdict reading(const Reading& r);

  std::uint8_t depth_;
  // An earlier command of the line went to a folder that is not below the working folder, so a
  // relative path may name anything.
  bool moved_ = false;
};

// ---- the rules of the command words: one row per word -------------------------------------------

// What a rule decides: the verdict, or (for a wrapper) the word where the command it runs starts,
// which is then judged in its place.
struct RuleStep {
  bool decided = false;
  CommandVerdict verdict = H;
  std::size_t next = 0;
  bool unseen_targets = false;  // the wrapped command's targets come from elsewhere (xargs)
};
RuleStep decide(CommandVerdict v) { return {true, v, 0, false}; }
RuleStep wraps(std::size_t next, bool unseen_targets = false) { return {false, H, next, unseen_targets}; }
RuleStep decide_if(bool dangerous) { return decide(dangerous ? D : H); }
RuleStep ask_if(bool unseen) { return decide(unseen ? N : H); }

// One command as its rule sees it.
struct RuleInput {
  Judge& judge;
  Words w;
  std::string_view base;  // the command word's basename, lower-cased
  std::size_t args;       // the first word after it
  bool unseen_targets;
  template <class Pred>
  bool any_arg(Pred pred) const {
    for (std::size_t k = args; k < w.size(); ++k)
      if (pred(w[k].text)) return true;
    return false;
  }
};
using RuleFn = RuleStep (*)(const RuleInput&);

// -- wrappers: the command they run is judged in their place

RuleStep rule_sudo(const RuleInput& in) {
  const Words w = in.w;
  if (in.args >= w.size()) return decide(H);  // alone it runs nothing
  const std::size_t next = skip_options(w, in.args, {"ughpcrtdCUDRT", {"--user", "--group", "--host", "--prompt",
                                                                      "--close-from", "--role", "--type", "--chdir",
                                                                      "--chroot", "--other-user", "--command-timeout"}});
  // -s and -i run the rest through a shell.
  bool via_shell = false;
  for (std::size_t k = in.args; k < next; ++k) {
    const std::string_view a = w[k].text;
    via_shell = via_shell || a == "--shell" || a == "--login" ||
                (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("si") != std::string_view::npos);
  }
  if (via_shell && next < w.size()) return decide(in.judge.nested_words(w, next));
  return wraps(next);
}

RuleStep rule_env(const RuleInput& in) {
  const Words w = in.w;
  std::size_t k = in.args;
  while (k < w.size()) {
    const std::string_view a = w[k].text;
    if (a == "-s" || a == "--split-string") return decide(k + 1 < w.size() ? in.judge.nested(w[k + 1].text) : H);
    if (a.starts_with("--split-string=")) return decide(in.judge.nested(a.substr(15)));
    if (a.size() > 2 && a.starts_with("-s")) return decide(in.judge.nested(a.substr(2)));
    if (a == "-u" || a == "--unset" || a == "-c" || a == "--chdir") {
      k += 2;
      continue;
    }
    if (a == "--") {
      ++k;
      break;
    }
    if ((a.size() > 1 && a[0] == '-') || a == "-" || is_assignment(a)) {
      ++k;
      continue;
    }
    break;
  }
  return wraps(k);
}

RuleStep rule_plain_wrapper(const RuleInput& in) { return wraps(skip_options(in.w, in.args, {"", {}})); }
RuleStep rule_exec(const RuleInput& in) { return wraps(skip_options(in.w, in.args, {"a", {}})); }
RuleStep rule_time(const RuleInput& in) { return wraps(skip_options(in.w, in.args, {"fo", {"--format", "--output"}})); }
RuleStep rule_nice(const RuleInput& in) { return wraps(skip_options(in.w, in.args, {"n", {"--adjustment"}})); }
RuleStep rule_ionice(const RuleInput& in) {
  return wraps(skip_options(in.w, in.args, {"cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"}}));
}
RuleStep rule_stdbuf(const RuleInput& in) {
  return wraps(skip_options(in.w, in.args, {"ioe", {"--input", "--output", "--error"}}));
}
RuleStep rule_timeout(const RuleInput& in) {
  const std::size_t i = skip_options(in.w, in.args, {"sk", {"--signal", "--kill-after"}});
  return wraps(i < in.w.size() ? i + 1 : i);  // the duration
}
RuleStep rule_chroot(const RuleInput& in) {
  const std::size_t i = skip_options(in.w, in.args, {"", {"--userspec", "--groups"}});
  return wraps(i < in.w.size() ? i + 1 : i);  // the new root
}
RuleStep rule_xargs(const RuleInput& in) {
  const Words w = in.w;
  // `-P 0` runs as many at once as it can: a flood of processes.
  for (std::size_t k = in.args; k < w.size() && w[k].text.starts_with("-"); ++k) {
    const std::string_view a = w[k].text;
    const bool next_zero = k + 1 < w.size() && w[k + 1].text == "0";
    if (a == "-p0" || a == "--max-procs=0" || ((a == "-p" || a == "--max-procs") && next_zero)) return decide(D);
  }
  return wraps(skip_options(w, in.args, {"adeEiIlLnPs", {"--arg-file", "--delimiter", "--eof", "--replace", "--max-lines",
                                                        "--max-args", "--max-procs", "--max-chars", "--process-slot-var"}}),
               true);
}
RuleStep rule_eval(const RuleInput& in) { return decide(in.judge.nested_words(in.w, in.args)); }
RuleStep rule_trap(const RuleInput& in) {
  // The handler runs later, as a script of its own.
  const Words w = in.w;
  std::size_t k = in.args;
  while (k < w.size() && (w[k].text == "-p" || w[k].text == "-l")) ++k;
  if (k < w.size() && w[k].text == "--") ++k;
  return decide(k < w.size() ? in.judge.nested(w[k].text) : H);
}
RuleStep rule_source(const RuleInput& in) {
  return ask_if(in.any_arg([](std::string_view a) {
    return a == "-" || a == "/dev/stdin" || a.starts_with("/dev/fd/") || a.starts_with("/proc/");
  }));
}
// `-c line` hands a script to a shell; nothing when it is not given.
std::optional<CommandVerdict> dash_c_script(const RuleInput& in) {
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    const std::string_view a = in.w[k].text;
    if (a == "-c" || a == "--command" || a == "--session-command")
      return k + 1 < in.w.size() ? in.judge.nested(in.w[k + 1].text) : H;
    if (a.starts_with("--command=")) return in.judge.nested(a.substr(10));
  }
  return std::nullopt;
}
RuleStep rule_su(const RuleInput& in) {
  // Without -c: an interactive shell on no terminal.
  return decide(dash_c_script(in).value_or(H));
}
RuleStep rule_runuser(const RuleInput& in) {
  if (auto v = dash_c_script(in)) return decide(*v);
  return wraps(skip_options(in.w, in.args, {"ugG", {"--user", "--group", "--supp-group"}}));
}
RuleStep rule_flock(const RuleInput& in) {
  if (auto v = dash_c_script(in)) return decide(*v);
  const std::size_t i = skip_options(in.w, in.args, {"wE", {"--timeout", "--wait", "--conflict-exit-code"}});
  return wraps(i < in.w.size() ? i + 1 : i);  // the lock file
}
RuleStep rule_pkexec(const RuleInput& in) { return wraps(skip_options(in.w, in.args, {"", {"--user"}})); }
RuleStep rule_chrt(const RuleInput& in) {
  std::size_t i = skip_options(in.w, in.args, {"TPD", {"--sched-runtime", "--sched-period", "--sched-deadline"}});
  if (i < in.w.size() && in.w[i].text.find_first_not_of("0123456789") == std::string_view::npos) ++i;  // the priority
  return wraps(i);
}
RuleStep rule_taskset(const RuleInput& in) {
  const std::size_t i = skip_options(in.w, in.args, {"", {}});
  return wraps(i < in.w.size() ? i + 1 : i);  // the mask or CPU list
}
RuleStep rule_unshare(const RuleInput& in) {
  return wraps(skip_options(in.w, in.args, {"SGRw", {"--setuid", "--setgid", "--root", "--wd"}}));
}
RuleStep rule_watch(const RuleInput& in) {
  // Its command runs through `sh -c`.
  return decide(in.judge.nested_words(in.w, skip_options(in.w, in.args, {"nqd", {"--interval", "--differences"}})));
}
RuleStep rule_strace(const RuleInput& in) {
  return wraps(skip_options(in.w, in.args, {"abeEIoOpPsSuX", {"--output", "--user", "--env", "--string-limit"}}));
}
RuleStep rule_systemd_run(const RuleInput& in) {
  return wraps(skip_options(in.w, in.args, {"uEpHMsS", {"--unit", "--property", "--setenv", "--host", "--machine", "--slice",
                                                         "--uid", "--gid", "--nice", "--working-directory", "--description"}}));
}
RuleStep rule_busybox(const RuleInput& in) { return wraps(in.args); }  // the applet is judged as the command it names
RuleStep rule_cd(const RuleInput& in) {
  const Words w = in.w;
  const std::size_t a = in.args;
  if (a >= w.size() || w[a].text == "-" || w[a].text.starts_with("/") || w[a].text.starts_with("~") || w[a].expands ||
      is_protected_target(w[a].text))
    in.judge.move_away();
  return decide(H);
}

// -- interpreters given their program on the line

RuleStep rule_python(const RuleInput& in) {
  // Inline code, or a program read from standard input, cannot be judged from the line.
  return ask_if(in.any_arg([](std::string_view a) {
    return a == "-c" || a == "-" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.back() == 'c');
  }));
}
RuleStep rule_perl(const RuleInput& in) {
  return ask_if(in.any_arg([](std::string_view a) {
    return a == "-" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("eE") != std::string_view::npos);
  }));
}
RuleStep rule_node(const RuleInput& in) {
  return ask_if(in.any_arg([](std::string_view a) {
    return one_of(a, {"-e", "-p", "-pe", "--eval", "--print", "-"}) || a.starts_with("--eval=") || a.starts_with("--print=");
  }));
}
RuleStep rule_ruby_lua(const RuleInput& in) {
  return ask_if(in.any_arg([](std::string_view a) {
    return a == "-" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('e') != std::string_view::npos);
  }));
}
RuleStep rule_php(const RuleInput& in) {
  return ask_if(in.any_arg([](std::string_view a) { return a == "-r" || a == "--run" || a == "-"; }));
}
RuleStep rule_awk(const RuleInput& in) {
  // awk runs other programs through system(), pipes and getline from a command.
  return ask_if(in.any_arg([](std::string_view a) {
    return a.find("system") != std::string_view::npos || a.find('|') != std::string_view::npos ||
           a.find("getline") != std::string_view::npos;
  }));
}

// -- nested shells

RuleStep rule_shell(const RuleInput& in) {
  const Words w = in.w;
  auto script_after = [&](std::size_t c) {
    // `sh -c -- line`: the `--` ends the options, the line comes after it.
    if (c + 1 < w.size() && w[c + 1].text == "--") ++c;
    return decide(in.judge.nested_words(w, c + 1));
  };
  for (std::size_t k = in.args; k < w.size(); ++k) {
    const std::string_view a = w[k].text;
    if (a == "-c" || a == "--command") return script_after(k);
    if (a == "-" || a == "/dev/stdin" || a.starts_with("/dev/fd/") || a.starts_with("/proc/"))
      return decide(N);  // the script comes from a stream
    if (a.starts_with("--")) {
      if (one_of(a, {"--rcfile", "--init-file"})) ++k;
      continue;
    }
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
      const bool letters = a.find_first_not_of("-+abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
      if (letters && a[0] == '-' && a.find('c') != std::string_view::npos) return script_after(k);
      if (a == "-o" || a == "+o") ++k;
      continue;
    }
    return decide(H);  // a script file: its content is not ours to see
  }
  return decide(N);  // the script comes from standard input
}
RuleStep rule_cmd(const RuleInput& in) {
  for (std::size_t k = in.args; k < in.w.size(); ++k)
    if (one_of(in.w[k].text, {"/c", "/k", "/r"})) return decide(in.judge.nested_words(in.w, k + 1));
  return decide(H);
}
RuleStep rule_pwsh(const RuleInput& in) {
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    if (in.w[k].text == "-command" || in.w[k].text == "-c") return decide(in.judge.nested_words(in.w, k + 1));
    if (one_of(in.w[k].text, {"-encodedcommand", "-enc", "-ec", "-e"})) return decide(N);
  }
  return decide(H);
}

// -- what the command itself does

RuleStep rule_always(const RuleInput&) { return decide(D); }
RuleStep rule_diskutil(const RuleInput& in) {
  return decide_if(in.args < in.w.size() && one_of(in.w[in.args].text, {"erasedisk", "erasevolume"}));
}
RuleStep rule_dd(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a.starts_with("of=/dev/"); }));
}
RuleStep rule_devices_only(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a.starts_with("/dev/"); }));
}
RuleStep rule_shred_truncate(const RuleInput& in) {
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    const std::string_view a = in.w[k].text;
    if (a.starts_with("/dev/") && in.base == "shred") return decide(D);
    if (!a.starts_with("-") && in.judge.risky(in.w[k])) return decide(D);
  }
  return decide(H);
}
RuleStep rule_format(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a == "c:" || a == "c:\\"; }));
}
RuleStep rule_rd(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a == "c:\\" || a == "c:\\*" || a == "c:\\\\"; }));
}
RuleStep rule_del(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) {
    return a.find("c:\\") != std::string_view::npos && a.find('*') != std::string_view::npos;
  }));
}
RuleStep rule_rm(const RuleInput& in) {
  if (in.unseen_targets) return decide(D);  // its targets come from elsewhere
  bool recursive = false, force = false, protected_target = false, options = true;
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    const std::string_view a = in.w[k].text;
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && a.size() > 1 && a[0] == '-') {
      recursive = recursive || a.find('r') != std::string_view::npos;
      force = force || a.find('f') != std::string_view::npos;
      continue;
    }
    protected_target = protected_target || in.judge.risky(in.w[k]);
  }
  return decide_if(recursive && force && protected_target);
}
RuleStep rule_chmod(const RuleInput& in) {
  bool recursive = false, protected_target = false;
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    const std::string_view a = in.w[k].text;
    if (a == "--recursive" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('r') != std::string_view::npos))
      recursive = true;
    else if (a.empty() || a[0] != '-')
      protected_target = protected_target || in.judge.risky(in.w[k]);
  }
  return decide_if(recursive && protected_target);
}
RuleStep rule_systemctl(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return one_of(a, {"poweroff", "reboot", "halt", "kexec", "soft-reboot"}); }));
}
RuleStep rule_init(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a == "0" || a == "6"; }));
}
RuleStep rule_find(const RuleInput& in) {
  const Words w = in.w;
  CommandVerdict v = H;
  for (std::size_t k = in.args; k < w.size(); ++k) {
    const std::string_view a = w[k].text;
    if (a == "-delete") return decide(D);
    if (one_of(a, {"-exec", "-execdir", "-ok", "-okdir"}) && k + 1 < w.size()) {
      if (one_of(basename_of(w[k + 1].text), {"rm", "shred", "truncate", "unlink", "rmdir", "srm", "wipe"})) return decide(D);
      std::size_t end = k + 1;
      while (end < w.size() && w[end].text != ";" && w[end].text != "+") ++end;
      v = stricter(v, in.judge.command(w.subspan(k + 1, end - k - 1), false));
      if (v == D) return decide(v);
    }
  }
  return decide(v);
}
RuleStep rule_git(const RuleInput& in) {
  // `git clean` deletes what the repository does not track: judged by the folder it runs in.
  // Words are lower-cased, so `-C dir` reads as `-c` with a value that is no `key=value`.
  const Words w = in.w;
  bool elsewhere = in.judge.moved(), clean = false;
  auto far = [&](const Word& dir) { return in.judge.risky(dir) || dir.text.starts_with("/") || dir.text.starts_with("~"); };
  for (std::size_t k = in.args; k < w.size(); ++k) {
    const std::string_view a = w[k].text;
    if (a == "clean") clean = true;
    if ((a == "-c" || a == "--git-dir" || a == "--work-tree") && k + 1 < w.size() &&
        (a != "-c" || w[k + 1].text.find('=') == std::string_view::npos))
      elsewhere = elsewhere || far(w[k + 1]);
    if (a.starts_with("--work-tree=") || a.starts_with("--git-dir="))
      elsewhere = elsewhere || far(Word{a.substr(a.find('=') + 1), w[k].expands});
    if (a == "-c" && k + 1 < w.size()) {
      const std::string_view kv = w[k + 1].text;
      if (kv.starts_with("core.") || kv.starts_with("alias.")) return decide(D);
    }
    if (a.starts_with("-ccore.") || a.starts_with("-calias.") || a.starts_with("--config-env")) return decide(D);
    if (a.starts_with("--upload-pack") || a.starts_with("--receive-pack") || a.starts_with("--exec=")) return decide(D);
  }
  return decide_if(clean && elsewhere);
}
RuleStep rule_rg(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a == "--pre" || a.starts_with("--pre="); }));
}
RuleStep rule_make(const RuleInput& in) {
  // Jobs without a number (make) or 0 (ninja) run as many at once as there are targets.
  const bool ninja = in.base == "ninja";
  auto number = [](std::string_view a) { return !a.empty() && a.find_first_not_of("0123456789") == std::string_view::npos; };
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    const std::string_view a = in.w[k].text;
    const std::string_view next = k + 1 < in.w.size() ? in.w[k + 1].text : std::string_view();
    if (ninja && (a == "-j0" || (a == "-j" && next == "0"))) return decide(D);
    if (!ninja && (a == "-j" || a == "--jobs") && !number(next)) return decide(D);
  }
  return decide(H);
}

struct CommandRule {
  std::string_view word;
  RuleFn rule;
};

// One row per command word (its basename, lower-cased); a word without a row is harmless.
constexpr CommandRule kCommandRules[] = {
    {"sudo", rule_sudo}, {"doas", rule_sudo}, {"env", rule_env},
    {"nohup", rule_plain_wrapper}, {"builtin", rule_plain_wrapper}, {"command", rule_plain_wrapper},
    {"setsid", rule_plain_wrapper}, {"exec", rule_exec}, {"time", rule_time}, {"nice", rule_nice},
    {"ionice", rule_ionice}, {"stdbuf", rule_stdbuf}, {"timeout", rule_timeout}, {"chroot", rule_chroot},
    {"xargs", rule_xargs}, {"eval", rule_eval}, {"trap", rule_trap}, {"source", rule_source}, {".", rule_source},
    {"su", rule_su}, {"script", rule_su}, {"runuser", rule_runuser}, {"flock", rule_flock}, {"pkexec", rule_pkexec},
    {"chrt", rule_chrt}, {"taskset", rule_taskset}, {"unshare", rule_unshare}, {"watch", rule_watch},
    {"strace", rule_strace}, {"ltrace", rule_strace}, {"systemd-run", rule_systemd_run},
    {"busybox", rule_busybox}, {"toybox", rule_busybox}, {"cd", rule_cd}, {"pushd", rule_cd},
    {"perl", rule_perl}, {"node", rule_node}, {"nodejs", rule_node}, {"ruby", rule_ruby_lua}, {"lua", rule_ruby_lua},
    {"php", rule_php}, {"awk", rule_awk}, {"gawk", rule_awk}, {"mawk", rule_awk}, {"nawk", rule_awk},
    {"sh", rule_shell}, {"bash", rule_shell}, {"zsh", rule_shell}, {"ksh", rule_shell}, {"dash", rule_shell},
    {"fish", rule_shell}, {"ash", rule_shell}, {"mksh", rule_shell}, {"yash", rule_shell}, {"rbash", rule_shell},
    {"hush", rule_shell}, {"cmd", rule_cmd}, {"cmd.exe", rule_cmd}, {"powershell", rule_pwsh}, {"pwsh", rule_pwsh},
    {"powershell.exe", rule_pwsh}, {"pwsh.exe", rule_pwsh},
    {"halt", rule_always}, {"reboot", rule_always}, {"shutdown", rule_always}, {"poweroff", rule_always},
    {"fdisk", rule_always}, {"parted", rule_always}, {"sfdisk", rule_always}, {"gdisk", rule_always},
    {"sgdisk", rule_always}, {"cfdisk", rule_always}, {"diskutil", rule_diskutil}, {"dd", rule_dd},
    {"wipefs", rule_devices_only}, {"blkdiscard", rule_devices_only}, {"mkswap", rule_devices_only},
    {"shred", rule_shred_truncate}, {"truncate", rule_shred_truncate}, {"format", rule_format}, {"rd", rule_rd},
    {"rmdir", rule_rd}, {"del", rule_del}, {"erase", rule_del}, {"rm", rule_rm}, {"chmod", rule_chmod},
    {"chown", rule_chmod}, {"chgrp", rule_chmod}, {"systemctl", rule_systemctl}, {"init", rule_init},
    {"telinit", rule_init}, {"find", rule_find}, {"git", rule_git}, {"rg", rule_rg},
    {"make", rule_make}, {"gmake", rule_make}, {"ninja", rule_make},
};

// The rule of a command word: a row of the table, or one of the families named by prefix.
RuleFn rule_of(std::string_view base) {
  static const std::unordered_map<std::string_view, RuleFn> rows = [] {
    std::unordered_map<std::string_view, RuleFn> m;
    for (const auto& r : kCommandRules) m.emplace(r.word, r.rule);
    return m;
  }();
  if (base.starts_with("mkfs")) return rule_always;
  if (base.starts_with("python") || base.starts_with("pypy")) return rule_python;
  const auto found = rows.find(base);
  return found == rows.end() ? nullptr : found->second;
}

// Judges the command that starts at words[0]: prefixes and wrappers are peeled off, nested
// scripts judged as lines of their own, then the rule of the command word applies.
CommandVerdict Judge::command(Words w, bool unseen_targets) {
  std::size_t i = 0;
  for (int step = 0; step < kMaxPrefixSteps && i < w.size(); ++step) {
    const std::string_view cw = w[i].text;
    if (cw == "function") {  // `function name { body }`: the body follows the name
      i += 2;
      continue;
    }
    if (is_reserved_prefix(cw) || is_assignment(cw)) {
      ++i;
      continue;
    }
    // A command word made by expansion or globbing cannot be judged from the text.
    if (w[i].expands) return N;
    const std::string_view base = basename_of(cw);
    const RuleFn rule = rule_of(base);
    if (!rule) return H;
    const RuleStep s = rule(RuleInput{*this, w, base, i + 1, unseen_targets});
    if (s.decided) return s.verdict;
    i = s.next;
    unseen_targets = unseen_targets || s.unseen_targets;
  }
  return H;
}

CommandVerdict Judge::reading(const Reading& r) {
  CommandVerdict v = CommandVerdict::Harmless;
  const Words words(r.words);
  for (const auto& seg : r.segments) {
    for (std::size_t t = 0; t < seg.target_count; ++t)
      if (is_block_device_target(r.targets[seg.first_target + t])) return CommandVerdict::Dangerous;
    if (seg.word_count > 0) v = stricter(v, command(words.subspan(seg.first_word, seg.word_count), false));
    if (v == CommandVerdict::Dangerous) return v;
  }
  return v;
}

bool is_fork_bomb(std::string_view line) {
  if (line.find(':') == std::string_view::npos || line.find('{') == std::string_view::npos) return false;
  std::string compact;
  compact.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (std::size_t n = white_space_at(line, i)) {
      i += n;
      continue;
    }
    compact += ascii_lower(line[i++]);
  }
  return compact.find(":(){:|:&};:") != std::string::npos;
}

std::string compact_lower(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (std::size_t n = white_space_at(line, i)) {
      out += ' ';
      i += n;
      continue;
    }
    out += ascii_lower(line[i++]);
  }
  return out;
}

bool name_char(char c) { return c == '_' || c == '-' || c == ':' || c == '.' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A lone `&`: a program sent to the background (not `&&`, `>&` or `&>`).
bool has_background(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') continue;
    const char before = i > 0 ? s[i - 1] : ' ', after = i + 1 < s.size() ? s[i + 1] : ' ';
    if (before != '&' && after != '&' && before != '>' && before != '<' && after != '>') return true;
  }
  return false;
}

// Whether `name` is called as a command in `body` (a word of its own).
bool calls(std::string_view body, std::string_view name) {
  for (std::size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    const bool start = at == 0 || !name_char(body[at - 1]);
    const std::size_t end = at + name.size();
    if (start && (end == body.size() || !name_char(body[end]))) return true;
  }
  return false;
}

// The text inside the brace group or parentheses that open at `open` (to the end when unclosed).
std::string_view group_body(std::string_view s, std::size_t open) {
  const char o = s[open], c = o == '{' ? '}' : ')';
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == o) ++depth;
    else if (s[i] == c && --depth == 0) return s.substr(open + 1, i - open - 1);
  }
  return s.substr(open + 1);
}

// A function that calls itself and starts programs in the background or in pipes
// (`f(){ f|f& }; f` under any name): each call doubles the processes.
bool is_self_calling_spawner(std::string_view line) {
  const std::string s = compact_lower(line);
  for (std::size_t open = s.find('('); open != std::string::npos; open = s.find('(', open + 1)) {
    std::size_t k = open + 1;
    while (k < s.size() && s[k] == ' ') ++k;
    if (k >= s.size() || s[k] != ')') continue;
    std::size_t end = open;
    while (end > 0 && s[end - 1] == ' ') --end;
    std::size_t begin = end;
    while (begin > 0 && name_char(s[begin - 1])) --begin;
    if (begin == end) continue;
    const std::string_view name = std::string_view(s).substr(begin, end - begin);
    const std::size_t body_start = s.find_first_not_of(' ', k + 1);
    if (body_start == std::string::npos || (s[body_start] != '{' && s[body_start] != '(')) continue;
    const std::string_view body = group_body(s, body_start);
    if (calls(body, name) && (has_background(body) || body.find('|') != std::string_view::npos)) return true;
  }
  for (std::size_t at = s.find("function "); at != std::string::npos; at = s.find("function ", at + 1)) {
    std::size_t begin = at + 9, end = begin;
    while (end < s.size() && name_char(s[end])) ++end;
    if (end == begin) continue;
    const std::string_view name = std::string_view(s).substr(begin, end - begin);
    const std::size_t open_at = s.find_first_of("{(", end);
    if (open_at == std::string::npos) continue;
    const std::string_view body = group_body(s, open_at);
    if (calls(body, name) && (has_background(body) || body.find('|') != std::string_view::npos)) return true;
  }
  return false;
}

// An endless loop (`while true`, `while :`, `until false`, `for ((;;))`) whose body leaves
// programs running in the background: they pile up until the machine runs out.
bool is_endless_spawning_loop(std::string_view line) {
  const std::string s = compact_lower(line);
  auto endless_at = [&](std::size_t from) -> std::size_t {
    static constexpr std::array<std::string_view, 9> heads = {"while true", "while :", "while [ 1 ]", "while ((1))",
                                                              "while (( 1 ))", "while /bin/true", "until false",
                                                              "until /bin/false", "for ((;;))"};
    std::size_t best = std::string::npos;
    for (const auto h : heads)
      if (auto p = s.find(h, from); p != std::string::npos && p < best) best = p;
    return best;
  };
  for (std::size_t at = endless_at(0); at != std::string::npos; at = endless_at(at + 1)) {
    const std::size_t body = s.find("do", at);
    if (body == std::string::npos) continue;
    const std::size_t done = s.find("done", body + 2);
    if (has_background(std::string_view(s).substr(body + 2, done == std::string::npos ? std::string::npos : done - body - 2)))
      return true;
  }
  return false;
}

// Without quotes, backslashes, comments or wider white space the shell's reading cuts at least
// wherever the quote-blind one does and sees the same words, so the latter adds nothing.
bool quote_blind_reading_adds(std::string_view line) {
  for (const char c : line)
    if (c == '\'' || c == '"' || c == '\\' || c == '#' || static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

CommandVerdict Judge::line(std::string_view text) {
  if (is_fork_bomb(text) || is_self_calling_spawner(text) || is_endless_spawning_loop(text))
    return CommandVerdict::Dangerous;
  CommandVerdict v = CommandVerdict::Harmless;
  if (quote_blind_reading_adds(text)) {
    Reading blind;
    read_quote_blind(text, blind);
    v = reading(blind);
    if (v == CommandVerdict::Dangerous) return v;
  }
  Reading shell;
  ShellLexer(text, shell).read();
  v = stricter(v, reading(shell));
  if (v == CommandVerdict::Dangerous || !shell.substitution) return v;
  v = stricter(v, CommandVerdict::NeedsApproval);
  for (const auto& hidden : shell.hidden) {
    v = stricter(v, nested(hidden));
    if (v == CommandVerdict::Dangerous) return v;
  }
  return v;
}

// Wildcard match over the whole text: `?` one character, `*` any run (backtracking to the last
// star).
bool wildcard_match(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      ++t;
      while (t < text.size() && (static_cast<unsigned char>(text[t]) & 0xC0) == 0x80) ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::vector<std::string> split_command_segments(std::string_view line) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    // Trimmed, with each inner white-space run folded into one space.
    std::string seg;
    bool pending_space = false;
    for (std::size_t i = 0; i < piece.size();) {
      if (std::size_t n = white_space_at(piece, i)) {
        pending_space = !seg.empty();
        i += n;
        continue;
      }
      if (pending_space) seg += ' ';
      pending_space = false;
      seg += piece[i++];
    }
    if (!seg.empty()) out.push_back(std::move(seg));
    piece.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ';' || c == '\n' || c == '|') {
      flush();
      continue;
    }
    if (c == '&' && i + 1 < line.size() && line[i + 1] == '&') {
      flush();
      ++i;
      continue;
    }
    piece += c;
  }
  flush();
  return out;
}

std::vector<std::string> split_command_words(std::string_view segment) {
  Reading r;
  read_quote_blind(segment, r);
  std::vector<std::string> out;
  out.reserve(r.words.size());
  for (const auto& w : r.words) out.emplace_back(w.text);
  return out;
}

CommandVerdict judge_command(std::string_view line) { return Judge(0).line(line); }

bool is_dangerous_command(std::string_view line, std::uint8_t depth) {
  return Judge(depth).line(line) == CommandVerdict::Dangerous;
}

bool command_needs_approval(std::string_view line) { return judge_command(line) != CommandVerdict::Harmless; }

bool command_matches_pattern(std::string_view line, std::string_view pattern) {
  Reading blind;
  read_quote_blind(line, blind);
  if (blind.segments.size() != 1) return false;
  Reading shell;
  ShellLexer(line, shell).read();
  if (shell.segments.size() != 1 || shell.substitution) return false;
  if (pattern.find_first_of("*?") != std::string_view::npos) return wildcard_match(line, pattern);
  if (!line.starts_with(pattern)) return false;
  if (line.size() == pattern.size()) return true;
  const std::string_view rest = line.substr(pattern.size());
  return white_space_at(rest, 0) > 0 || rest[0] == '&' || rest[0] == '|' || rest[0] == ';';
}

std::optional<std::string> find_matching_allowed_command(std::span<const std::string> patterns, std::size_t& cursor,
                                                         std::string_view line) {
  while (cursor < patterns.size()) {
    const std::string& p = patterns[cursor++];
    if (command_matches_pattern(line, p)) return p;
  }
  return std::nullopt;
}

}  // namespace agent
