/*
 * Reads a command line into words and segments in two ways. The quote-blind reading cuts at
 * separators wherever they stand, while the shell reading walks the line one construct at a time
 * and honours quotes, redirections and substitutions. Both append to a Reading whose words are
 * views into its own buffer, so each needs an empty Reading, and that buffer must stay unchanged
 * while the words are in use. In the shell reading an open word is closed before its segment,
 * because a segment is counted from the words already stored. Text inside substitutions is only
 * set aside in `hidden`.
 */
#include "agent/command_safety/command_lexer.hpp"

#include <array>

#include "agent/command_safety/command_safety.hpp"
#include "core/strings.hpp"

namespace agent {

namespace command_text {

// Gives the byte length of the white space at `i`, or 0 when there is none, so callers can skip a
// wide space whole: a no-break space (C2 A0) gives 2. `i` must be below s.size().
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  const std::string_view rest = s.substr(i);
  if (c == 0xC2) return rest.size() >= 2 && (rest[1] == '\x85' || rest[1] == '\xA0') ? 2 : 0;
  // A three-byte sequence cut off by the end of the text counts as no space, and the reads below
  // stay in bounds.
  if (rest.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(rest[1]), b2 = static_cast<unsigned char>(rest[2]);
  if (c == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
  if (c == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  // E2 80 covers U+2000 to U+200A, the line and paragraph separators and the narrow no-break
  // space. An em dash (E2 80 94) shares the lead bytes but gives 0.
  if (b1 == 0x80) return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
  return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
}

// Bytes that end a quote-blind word: separators, ASCII blanks, and the lead bytes of the wider
// Unicode spaces (checked in full when met).
namespace {

constexpr std::array<bool, 256> make_word_stops() {
  std::array<bool, 256> t{};
  for (unsigned char c : {';', '\n', '|', '&', ' ', '\t', '\v', '\f', '\r'}) t[c] = true;
  for (unsigned c : {0xC2u, 0xE1u, 0xE2u, 0xE3u}) t[c] = true;
  return t;
}
constexpr auto kWordStops = make_word_stops();

void reserve_for(Reading& r, std::size_t line_size) {
  // These sizes are estimates: the vectors may still grow, since segments refer to words by index
  // and words view the buffer, not the vector.
  r.words.reserve(line_size / 4 + 4);
  r.segments.reserve(4);
}

}  // namespace

// Quotes hide no separator here: `git commit -m "a;b"` gives two segments, with the words git,
// commit, -m, a and then b.
void read_quote_blind(std::string_view line, Reading& r) {
  r.buffer = core::ascii_lower(line);
  reserve_for(r, line.size());
  const std::string_view s = r.buffer;
  Segment seg;
  seg.first_word = r.words.size();
  // Segments without words are dropped, so the two bars of `a || b` cut twice but leave only two
  // segments.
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
    // Only a double `&` cuts. A lone one stays a word or part of one: `git log & ls` is a single
    // segment of four words.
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
      // The table is a quick filter; a stop byte ends the word only if the tests below confirm it,
      // so a lone `&` or an em dash is passed over.
      if (!kWordStops[static_cast<unsigned char>(s[j])]) continue;
      const char d = s[j];
      if (d == ';' || d == '\n' || d == '|' || (d == '&' && j + 1 < s.size() && s[j + 1] == '&')) break;
      if (d != '&' && white_space_at(s, j) != 0) break;
    }
    // Double quotes are stripped from both ends before single ones: `"'a'"` becomes a, but `'"a"'`
    // keeps its double quotes. A word made only of quotes vanishes.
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

namespace {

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
    r_.tokens.reserve(line.size() / 3 + 4);
    seg_.first_word = 0;
  }

  void read() {
    while (i_ < s_.size()) step();
    // The end of the line closes the last word and segment as a separator would.
    end_word();
    end_segment();
  }

 private:
  void put(char c) {
    if (!has_word_) {
      has_word_ = true;
      word_start_ = r_.buffer.size();
    }
    r_.buffer.push_back(core::ascii_lower(c));
  }
  // Opens a word without adding text, so `''` or a bare `$(ls)` still counts as a word, with empty
  // text.
  void start_word() {
    if (!has_word_) {
      has_word_ = true;
      word_start_ = r_.buffer.size();
    }
  }

  // Handles one construct at `i_` and moves past it. Branches that return have done their own
  // moving; those that break fall to the end, where the character joins the word as it is.
  void step() {
    const char c = s_[i_];
    if (!kLexerSpecials[static_cast<unsigned char>(c)]) {
      std::size_t j = i_ + 1;
      while (j < s_.size() && !kLexerSpecials[static_cast<unsigned char>(s_[j])]) ++j;
      start_word();
      for (; i_ < j; ++i_) r_.buffer.push_back(core::ascii_lower(s_[i_]));
      return;
    }
    switch (c) {
      case ' ': case '\t': case '\r': case '\v': case '\f':
        end_word();
        ++i_;
        return;
      case '\n': case ';': case '(': case ')':
        // The order matters: the word must be stored before its segment is counted, and its token
        // must come before the operator's.
        end_word();
        end_segment();
        r_.tokens.push_back(Token{c == '(' ? Op::Open : c == ')' ? Op::Close : Op::Sequence, 0});
        ++i_;
        return;
      case '|':
        end_word();
        end_segment();
        r_.tokens.push_back(Token{i_ + 1 < s_.size() && s_[i_ + 1] == '|' ? Op::Or : Op::Pipe, 0});
        // `|&` is taken whole as a Pipe; otherwise its `&` would be read as a Background.
        i_ += (i_ + 1 < s_.size() && (s_[i_ + 1] == '|' || s_[i_ + 1] == '&')) ? 2 : 1;
        return;
      case '&':
        end_word();
        // Tested before the segment is closed, so in `ls &> out` the target stays with the segment
        // of `ls`.
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '>') {  // &> and &>> send both streams
          i_ += 2;
          if (i_ < s_.size() && s_[i_] == '>') ++i_;
          expect_target_ = true;
          return;
        }
        end_segment();
        r_.tokens.push_back(Token{i_ + 1 < s_.size() && s_[i_ + 1] == '&' ? Op::And : Op::Background, 0});
        i_ += (i_ + 1 < s_.size() && s_[i_ + 1] == '&') ? 2 : 1;
        return;
      case '<': case '>':
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {  // process substitution
          r_.substitution = true;
          start_word();
          i_ += 2;
          // The inner text goes to `hidden` and not into the word: `a$(ls)b`, read the same way
          // below, gives the word ab and the hidden text ls.
          r_.hidden.emplace_back(take_parenthesised());
          return;
        }
        redirection();
        return;
      case '#':
        // Inside a word `#` is an ordinary character, as in `a#b`. The newline is left for the
        // next step, which ends the segment.
        if (!has_word_) {  // a comment runs to the end of the line
          while (i_ < s_.size() && s_[i_] != '\n') ++i_;
          return;
        }
        break;
      case '\\':
        // The open word is not closed, so a name broken across two lines is joined again.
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
        // Without a closing quote the rest of the line belongs to the word.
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
        // Set for `$` in double quotes too, since a parameter is still expanded there.
        expands_ = true;
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
          r_.substitution = true;
          start_word();
          i_ += 2;
          r_.hidden.emplace_back(take_parenthesised());
          return;
        }
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {  // $'…': quoted, with backslash escapes
          put('$');
          ansi_c_quoted();
          return;
        }
        break;
      case '*': case '?': case '[': case '{':
        // Quoted pattern characters never get here, because the quote branches consume them; `'*'`
        // is a plain word.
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
        // Before any other character except a newline the backslash is kept as text: `"a\b"` stays
        // a\b.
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

  // Its escapes are not decoded: the word keeps its `$` and counts as made by expansion, so it is
  // judged as a parameter would be. What matters is where the quote ends: not at an escaped one.
  void ansi_c_quoted() {
    // Starts at the `$`, which the caller has already put into the word: `$'a\'b'` becomes $a'b.
    i_ += 2;
    while (i_ < s_.size() && s_[i_] != '\'') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        put(s_[i_ + 1]);
        i_ += 2;
        continue;
      }
      put(s_[i_++]);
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
      // One level of backslashes is removed, so escaped inner backticks become plain ones in the
      // hidden text.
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
    // `i_` stands just after the opening parenthesis, which is why the depth starts at 1. For
    // `$((1+2))` the result is (1+2), as the inner pair raises the depth to 2 and back.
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
    // Skipping an escape or a quote can carry `i_` past the end; this brings it back.
    i_ = s_.size();
    return std::string(s_.substr(start));
  }

  void redirection() {
    // Digits written right before the operator name a descriptor, not a word.
    if (has_word_ && !expands_) {
      // In `echo 2>f` the 2 is dropped from the words, while `file2>f` keeps file2 because it is
      // not all digits. Cutting the buffer back leaves earlier words intact, as they end before
      // `word_start_`.
      const std::string_view w = std::string_view(r_.buffer).substr(word_start_);
      if (!w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos && word_unquoted_digits()) {
        r_.buffer.resize(word_start_);
        has_word_ = false;
      }
    }
    end_word();
    ++i_;
    while (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>' || s_[i_] == '|' || s_[i_] == '-')) ++i_;
    // Taking the `&` here keeps `2>&1` from being read as a background start; its 1 becomes a
    // target.
    if (i_ < s_.size() && s_[i_] == '&') ++i_;  // >&2, <&0: the target is a descriptor
    expect_target_ = true;
  }
  // The descriptor digits must sit right before the operator in the line itself.
  bool word_unquoted_digits() const {
    // For `"2">f` the byte before the operator is a quote, not the digit, so the 2 stays a word.
    const std::size_t len = r_.buffer.size() - word_start_;
    return i_ >= len && s_.substr(i_ - len, len) == std::string_view(r_.buffer).substr(word_start_);
  }

  void end_word() {
    if (!has_word_) return;
    const std::string_view text = std::string_view(r_.buffer).substr(word_start_);
    // The test command and brace groups are words of their own, not patterns.
    const bool expands = expands_ && text != "[" && text != "[[" && text != "{" && text != "}";
    // A target gets no token and is no word, so in `> out rm x` the first word of the segment is
    // rm.
    if (expect_target_) {
      r_.targets.push_back(text);
      expect_target_ = false;
    } else {
      // The index is taken before the word is pushed, so it is the position the word is about to
      // get.
      r_.tokens.push_back(Token{Op::None, r_.words.size()});
      r_.words.push_back(Word{text, expands});
    }
    has_word_ = false;
    expands_ = false;
  }

  void end_segment() {
    // A redirection with no target before the separator must not claim the first word of the next
    // segment.
    expect_target_ = false;
    seg_.word_count = r_.words.size() - seg_.first_word;
    seg_.target_count = r_.targets.size() - seg_.first_target;
    // A segment with only targets is kept, so a bare `> file` is still seen.
    if (seg_.word_count > 0 || seg_.target_count > 0) r_.segments.push_back(seg_);
    seg_ = Segment{};
    seg_.first_word = r_.words.size();
    seg_.first_target = r_.targets.size();
  }

  std::string_view s_;
  Reading& r_;
  std::size_t i_ = 0;
  // Tells an empty word from no word, which the text alone cannot do.
  bool has_word_ = false;
  bool expands_ = false;
  std::size_t word_start_ = 0;
  bool expect_target_ = false;
  Segment seg_;
};

}  // namespace

void read_shell(std::string_view line, Reading& r) { ShellLexer(line, r).read(); }

}  // namespace command_text

using command_text::Reading;
using command_text::white_space_at;

// Keeps case and quotes as written, unlike the readings above, but cuts at the same separators as
// the quote-blind one: `Git  log; ls` gives "Git log" and "ls".
std::vector<std::string> split_command_segments(std::string_view line) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    // Trimmed, with each inner white-space run folded into one space.
    std::string seg;
    bool pending_space = false;
    for (std::size_t i = 0; i < piece.size();) {
      if (std::size_t n = white_space_at(piece, i)) {
        // A space is only noted here and written before the next character, so leading and
        // trailing runs leave nothing.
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

// Words come out in lower case and in one flat list, even if the text holds separators.
std::vector<std::string> split_command_words(std::string_view segment) {
  Reading r;
  command_text::read_quote_blind(segment, r);
  std::vector<std::string> out;
  out.reserve(r.words.size());
  // The words must be copied, as they view the buffer of the local `r`.
  for (const auto& w : r.words) out.emplace_back(w.text);
  return out;
}

}  // namespace agent
