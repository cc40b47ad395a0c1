#include "agent/local_grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <unicode/brkiter.h>
#include <unicode/uniset.h>
#include <unicode/utext.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "agent/tree_walk.hpp"
#include "core/clock.hpp"
#include "core/unique_fd.hpp"
#include "file_manager/checked_dirs.hpp"
#include "file_manager/file_roots.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

// ---- the pattern -------------------------------------------------------------------------------

// The ranges of a Unicode set as RE2 class members.
std::string class_members(const char* set_pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(set_pattern), status);
  std::string out;
  if (U_FAILURE(status)) return out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const UChar32 a = set.getRangeStart(i), b = set.getRangeEnd(i);
    out += a == b ? fmt::format("\\x{{{:x}}}", a) : fmt::format("\\x{{{:x}}}-\\x{{{:x}}}", a, b);
  }
  return out;
}

// ripgrep's \w and \s are Unicode's (RE2's are ASCII): the word characters of UTS #18 and
// White_Space, the newline left out as rg leaves it out of every class.
const std::string& word_members() {
  static const std::string s = class_members("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
  return s;
}
const std::string& space_members() {
  static const std::string s = class_members("[[:White_Space:]-[\\u000a]]");
  return s;
}

bool byte_in(const char* set, char c) { return c != 0 && std::strchr(set, c) != nullptr; }
bool is_meta(char c) { return byte_in("\\.+*?()|[]{}^$#&-~", c); }

std::size_t utf8_length(unsigned char b) { return b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1; }

// \pX or \p{Name} (and \P) at p[i], copied; false when malformed.
bool copy_property(std::string_view p, std::size_t& i, std::string& out) {
  if (i + 2 >= p.size()) return false;
  std::size_t end;
  if (p[i + 2] == '{') {
    end = p.find('}', i + 3);
    if (end == std::string_view::npos || end == i + 3) return false;
    for (std::size_t k = i + 3; k < end; ++k)
      if (!std::isalnum(static_cast<unsigned char>(p[k])) && p[k] != '_') return false;
    ++end;
  } else {
    if (!std::isalpha(static_cast<unsigned char>(p[i + 2]))) return false;
    end = i + 3;
  }
  out.append(p.substr(i, end - i));
  i = end;
  return true;
}

bool copy_class(std::string_view p, std::size_t& i, std::string& out) {
  static constexpr std::string_view kPosix[] = {"alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
                                                "lower", "print", "punct", "space", "upper", "word", "xdigit"};
  out += '[';
  ++i;
  if (i < p.size() && p[i] == '^') {
    out += '^';
    ++i;
  }
  bool first = true;
  bool after_set = false;  // the last member was a whole set (\d, \w, \s, \p): no range may follow
  for (;;) {
    if (i >= p.size()) return false;
    const char c = p[i];
    if (c == ']' && !first) {
      out += ']';
      ++i;
      return true;
    }
    first = false;
    if (c == '\n') return false;
    if (c == '-' && after_set) return false;
    after_set = false;
    if ((c == '&' || c == '-' || c == '~') && i + 1 < p.size() && p[i + 1] == c) return false;  // set operations
    if (c == '[') {
      // Only a POSIX class; any other "[" opens a nested class in ripgrep.
      if (i + 1 >= p.size() || p[i + 1] != ':') return false;
      const std::size_t close = p.find(":]", i + 2);
      if (close == std::string_view::npos) return false;
      std::string_view name = p.substr(i + 2, close - i - 2);
      if (name.starts_with('^')) name.remove_prefix(1);
      if (std::find(std::begin(kPosix), std::end(kPosix), name) == std::end(kPosix)) return false;
      out.append(p.substr(i, close + 2 - i));
      i = close + 2;
      after_set = true;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      const char e = p[i + 1];
      if (is_meta(e)) {
        out += '\\';
        out += e;
        i += 2;
      } else if (byte_in("tr", e)) {
        out += '\\';
        out += e;
        i += 2;
      } else if (e == 'd' || e == 'w' || e == 's') {
        out += e == 'd' ? std::string("\\p{Nd}") : e == 'w' ? word_members() : space_members();
        i += 2;
        after_set = true;
      } else if (e == 'p' || e == 'P') {
        if (!copy_property(p, i, out)) return false;
        after_set = true;
      } else {
        return false;
      }
      continue;
    }
    const std::size_t len = utf8_length(static_cast<unsigned char>(c));
    out.append(p.substr(i, len));
    i += len;
  }
}

// A pattern being written in RE2's syntax: where the pattern is read, what was written, the
// groups open and whether what was written last may take a repetition.
struct Re2Copy {
  std::string_view p;
  std::size_t i = 0;
  std::string out;
  int depth = 0;
  bool atom = false;
};

// An escape outside a class: a meta character, \d \w \s and their negations as rg reads them,
// \t \r, or a property; false for any other.
bool copy_escape(Re2Copy& w) {
  const std::string_view p = w.p;
  if (w.i + 1 >= p.size()) return false;
  const char e = p[w.i + 1];
  if (is_meta(e)) {
    w.out += '\\';
    w.out += e;
    w.i += 2;
  } else if (e == 'd' || e == 'D') {
    w.out += e == 'd' ? "\\p{Nd}" : "\\P{Nd}";
    w.i += 2;
  } else if (e == 'w' || e == 'W' || e == 's' || e == 'S') {
    w.out += std::islower(static_cast<unsigned char>(e)) ? "[" : "[^";
    w.out += e == 'w' || e == 'W' ? word_members() : space_members();
    w.out += ']';
    w.i += 2;
  } else if (byte_in("tr", e)) {
    w.out += '\\';
    w.out += e;
    w.i += 2;
  } else if (e == 'p' || e == 'P') {
    if (!copy_property(p, w.i, w.out)) return false;
  } else {
    return false;
  }
  w.atom = true;
  return true;
}

// "(?P<name>" with `k` at its "P": the name's characters checked, copied whole.
bool copy_named_group(Re2Copy& w, std::size_t k) {
  const std::string_view p = w.p;
  const std::size_t close = p.find('>', k + 2);
  if (close == std::string_view::npos || close == k + 2) return false;
  for (std::size_t n = k + 2; n < close; ++n)
    if (!std::isalnum(static_cast<unsigned char>(p[n])) && p[n] != '_') return false;
  w.out.append(p.substr(w.i, close + 1 - w.i));
  w.i = close + 1;
  ++w.depth;
  return true;
}

// "(?flags)" or "(?flags:" with `k` after the "?": only flags both read alike, never cleared.
bool copy_flag_group(Re2Copy& w, std::size_t k) {
  const std::string_view p = w.p;
  while (k < p.size() && byte_in("imsU", p[k])) ++k;
  if (k == w.i + 2 || k >= p.size() || (p[k] != ')' && p[k] != ':')) return false;
  w.out.append(p.substr(w.i, k + 1 - w.i));
  if (p[k] == ':') ++w.depth;
  w.i = k + 1;
  return true;
}

// A "(": a plain group, "(?:", a named group or flags.
bool open_group(Re2Copy& w) {
  const std::string_view p = w.p;
  w.atom = false;
  if (w.i + 1 >= p.size() || p[w.i + 1] != '?') {
    w.out += '(';
    ++w.i;
    ++w.depth;
    return true;
  }
  const std::size_t k = w.i + 2;
  if (k < p.size() && p[k] == ':') {
    w.out += "(?:";
    w.i = k + 1;
    ++w.depth;
    return true;
  }
  if (p.substr(k).starts_with("P<")) return copy_named_group(w, k);
  return copy_flag_group(w, k);
}

bool close_group(Re2Copy& w) {
  if (w.depth == 0) return false;
  --w.depth;
  w.out += ')';
  ++w.i;
  w.atom = true;
  return true;
}

// Where a "{" at `i` ends: {n}, {n,} or {n,m}; anything else is an error to rg and a literal to
// RE2, so none.
std::optional<std::size_t> bound_end(std::string_view p, std::size_t i) {
  std::size_t k = i + 1;
  const std::size_t digits = k;
  while (k < p.size() && std::isdigit(static_cast<unsigned char>(p[k]))) ++k;
  if (k == digits) return std::nullopt;
  if (k < p.size() && p[k] == ',') {
    ++k;
    while (k < p.size() && std::isdigit(static_cast<unsigned char>(p[k]))) ++k;
  }
  if (k >= p.size() || p[k] != '}') return std::nullopt;
  return k + 1;
}

// "*", "+", "?" or a bound, lazy or not, after something that may take it.
bool copy_repetition(Re2Copy& w) {
  const std::string_view p = w.p;
  if (!w.atom) return false;
  std::size_t end = w.i + 1;
  if (p[w.i] == '{') {
    const auto bound = bound_end(p, w.i);
    if (!bound) return false;
    end = *bound;
  }
  if (end < p.size() && p[end] == '?') ++end;  // lazy
  w.out.append(p.substr(w.i, end - w.i));
  w.i = end;
  w.atom = false;  // a repetition of a repetition reads differently
  return true;
}

void copy_literal(Re2Copy& w) {
  const std::size_t len = utf8_length(static_cast<unsigned char>(w.p[w.i]));
  w.out.append(w.p.substr(w.i, len));
  w.i += len;
  w.atom = true;
}

}  // namespace

std::optional<std::string> rg_pattern_for_re2(std::string_view p) {
  Re2Copy w;
  w.p = p;
  while (w.i < p.size()) {
    const char c = p[w.i];
    bool copied = true;
    switch (c) {
      case '\n': return std::nullopt;  // rg refuses a literal newline
      case '\\': copied = copy_escape(w); break;
      case '[':
        copied = copy_class(p, w.i, w.out);
        w.atom = true;
        break;
      case '(': copied = open_group(w); break;
      case ')': copied = close_group(w); break;
      case '|':
      case '^':
      case '$':
        w.out += c;
        ++w.i;
        w.atom = false;
        break;
      case '*':
      case '+':
      case '?':
      case '{': copied = copy_repetition(w); break;
      default: copy_literal(w);
    }
    if (!copied) return std::nullopt;
  }
  if (w.depth != 0) return std::nullopt;
  return std::move(w.out);
}

// ---- the file-name glob ------------------------------------------------------------------------

namespace {

// Classic wildcard matching over bytes ("*" and "?" never meet a "/": a name holds none), with
// "[...]" classes; linear in practice.
bool glob_bytes_match(std::string_view g, std::string_view s) {
  std::size_t gi = 0, si = 0, star = std::string_view::npos, star_s = 0;
  auto one = [&](std::size_t& at, unsigned char ch) -> bool {  // one token at g[at] against ch
    const char t = g[at];
    if (t == '?') {
      ++at;
      return true;
    }
    if (t == '\\') {
      const bool ok = at + 1 < g.size() && static_cast<unsigned char>(g[at + 1]) == ch;
      at += 2;
      return ok;
    }
    if (t == '[') {
      std::size_t k = at + 1;
      bool neg = false;
      if (k < g.size() && (g[k] == '!' || g[k] == '^')) {
        neg = true;
        ++k;
      }
      bool in = false, first = true;
      while (k < g.size() && (g[k] != ']' || first)) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(g[k]);
        if (g[k] == '\\' && k + 1 < g.size()) lo = static_cast<unsigned char>(g[++k]);
        unsigned char hi = lo;
        if (k + 2 < g.size() && g[k + 1] == '-' && g[k + 2] != ']') {
          hi = static_cast<unsigned char>(g[k + 2]);
          k += 2;
        }
        if (ch >= lo && ch <= hi) in = true;
        ++k;
      }
      at = k + 1;
      return in != neg;
    }
    ++at;
    return static_cast<unsigned char>(t) == ch;
  };
  while (si < s.size()) {
    if (gi < g.size() && g[gi] == '*') {
      star = gi++;
      star_s = si;
      continue;
    }
    std::size_t at = gi;
    if (gi < g.size() && one(at, static_cast<unsigned char>(s[si]))) {
      gi = at;
      ++si;
    } else if (star != std::string_view::npos) {
      gi = star + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (gi < g.size() && g[gi] == '*') ++gi;
  return gi == g.size();
}

// Well formed for the matcher above: classes closed, escapes complete.
bool glob_well_formed(std::string_view g) {
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (g[i] == '\\') {
      if (++i >= g.size()) return false;
    } else if (g[i] == '[') {
      std::size_t k = i + 1;
      if (k < g.size() && (g[k] == '!' || g[k] == '^')) ++k;
      if (k < g.size() && g[k] == ']') ++k;
      while (k < g.size() && g[k] != ']') {
        if (g[k] == '\\') ++k;
        ++k;
      }
      if (k >= g.size()) return false;
      i = k;
    } else if (g[i] == ']') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<NameGlob> NameGlob::parse(std::string_view glob) {
  NameGlob g;
  if (glob.starts_with('!')) {
    g.negated_ = true;
    glob.remove_prefix(1);
  }
  // A path glob, a comment, trailing spaces (gitignore drops them) and "**" mean more than a
  // name; text outside ASCII is matched by rg's byte rules in ways not worth copying.
  if (glob.empty() || glob.starts_with('#') || glob.ends_with(' ') || glob.find('/') != std::string_view::npos ||
      glob.find("**") != std::string_view::npos)
    return std::nullopt;
  if (std::any_of(glob.begin(), glob.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return std::nullopt;
  // One level of braces, each group's alternatives tried in turn: "*.{ts,tsx}".
  std::vector<std::string> forms{""};
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '\\' && i + 1 < glob.size()) {
      for (auto& f : forms) f.append(glob.substr(i, 2));
      ++i;
    } else if (c == '{') {
      const std::size_t close = glob.find('}', i);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view inner = glob.substr(i + 1, close - i - 1);
      if (inner.find_first_of("{\\[") != std::string_view::npos) return std::nullopt;
      std::vector<std::string> parts;
      for (std::size_t a = 0;;) {
        const std::size_t comma = inner.find(',', a);
        parts.emplace_back(inner.substr(a, comma == std::string_view::npos ? std::string_view::npos : comma - a));
        if (comma == std::string_view::npos) break;
        a = comma + 1;
      }
      std::vector<std::string> next;
      for (const auto& f : forms)
        for (const auto& part : parts) next.push_back(f + part);
      if (next.size() > 64) return std::nullopt;
      forms = std::move(next);
      i = close;
    } else if (c == '}' || c == ',') {
      // Outside braces: a "}" is refused by rg's glob parser, a "," is a comma.
      if (c == '}') return std::nullopt;
      for (auto& f : forms) f += c;
    } else {
      for (auto& f : forms) f += c;
    }
  }
  for (const auto& f : forms)
    if (!glob_well_formed(f)) return std::nullopt;
  g.alternatives_ = std::move(forms);
  return g;
}

bool NameGlob::matches(std::string_view name) const {
  return std::any_of(alternatives_.begin(), alternatives_.end(), [&](const std::string& g) { return glob_bytes_match(g, name); });
}

// ---- what rg reads of a file -------------------------------------------------------------------

SearchedSpan rg_searched_span(std::string_view data) {
  const void* nul = std::memchr(data.data(), 0, data.size());
  if (!nul) return {data.size(), std::nullopt};
  const std::size_t z = static_cast<const char*>(nul) - data.data();
  // ripgrep's line buffer: 64 KiB, its first read the three bytes its byte-order-mark check
  // took, each fill read until it holds a newline (the buffer tripled when full), what follows
  // the last newline rolled to the front for the next fill. The fill that reads the NUL is not
  // searched at all; what the earlier ones held is.
  std::size_t cap = 64 * 1024, start = 0, end = 0, last = 0;
  bool first = true;
  for (;;) {
    start += last;
    end -= last;
    last = 0;
    const std::size_t searched_to = start;  // what the fills before this one gave
    for (;;) {
      if (end == cap) cap *= 3;
      std::size_t want = cap - end;
      if (first) want = std::min<std::size_t>(want, 3);
      first = false;
      const std::size_t at = start + end;
      const std::size_t n = std::min(want, data.size() - at);
      if (n == 0) return {data.size(), z};  // not reached: the NUL is in the data
      end += n;
      if (z >= at && z < at + n) return {searched_to, z};
      const std::string_view fresh = data.substr(at, n);
      const std::size_t nl = fresh.rfind('\n');
      if (nl != std::string_view::npos) {
        last = at + nl + 1 - start;
        break;
      }
    }
  }
}

namespace {

// ---- one file ----------------------------------------------------------------------------------

constexpr std::size_t kMaxFileSize = 1024 * 1024;  // --max-filesize=1M: larger files are skipped
constexpr std::size_t kMaxLines = 5;               // --max-count=5
constexpr std::size_t kMaxColumns = 200;           // --max-columns=200

struct Shared {
  RE2 re;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> expired{false};
  std::optional<NameGlob> glob;
  bool include_content;
  std::string root;  // as rg prints it
  std::vector<std::string> closed;  // below the root
  std::atomic<bool> declined{false};

  Shared(const std::string& pattern, const RE2::Options& options) : re(pattern, options) {}

  bool is_closed(std::string_view rel) const {
    for (const auto& c : closed)
      if (rel.starts_with(c) && (rel.size() == c.size() || rel[c.size()] == '/')) return true;
    return false;
  }
  // Whether the work is to stop here: declined, or past the time limit.
  bool over() {
    if (declined.load(std::memory_order_relaxed) || expired.load(std::memory_order_relaxed)) return true;
    if (core::clock().steady() < deadline) return false;
    expired = true;
    return true;
  }
};

// The first `n` grapheme clusters of a line, as rg's preview cuts it.
std::size_t grapheme_prefix(std::string_view line, std::size_t n) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, line.data(), static_cast<int64_t>(line.size()), &status);
  thread_local std::unique_ptr<icu::BreakIterator> it;
  if (!it && U_SUCCESS(status)) it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    utext_close(text);
    return std::min(line.size(), n);
  }
  it->setText(text, status);
  int32_t at = it->first();
  for (std::size_t k = 0; k < n; ++k) {
    const int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) break;
    at = next;
  }
  it->setText(icu::UnicodeString());
  utext_close(text);
  return static_cast<std::size_t>(at);
}

// One matching line as rg prints it with --line-number and its column limit.
void print_line(std::string& out, std::string_view path, std::size_t number, std::string_view line, bool has_newline) {
  out += path;
  out += ':';
  out += std::to_string(number);
  out += ':';
  // The limit counts the line with its newline; the preview is that many grapheme clusters of
  // it, the newline taken off.
  const std::size_t whole = line.size() + (has_newline ? 1 : 0);
  if (whole > kMaxColumns) {
    const std::string with_newline = has_newline ? std::string(line) + "\n" : std::string(line);
    std::string_view preview = std::string_view(with_newline).substr(0, grapheme_prefix(with_newline, kMaxColumns));
    if (preview.ends_with('\n')) preview.remove_suffix(1);
    out += preview;
    out += " [... omitted end of long line]\n";
    return;
  }
  out += line;
  out += '\n';
}

// What rg prints for one file's bytes: its path (files with matches), or its lines.
std::string search_bytes(const Shared& s, std::string_view path, std::string_view data) {
  const SearchedSpan span = rg_searched_span(data);
  const re2::StringPiece text(data.data(), span.end);
  std::string out;
  std::size_t pos = 0, lines = 0, counted_to = 0, number = 1;
  re2::StringPiece m;
  while (pos <= text.size()) {
    if (!s.re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
    // An empty match after the last newline (or in nothing searched) is no line of the file.
    if (at == text.size() && (at == 0 || text[at - 1] == '\n')) break;
    if (!s.include_content) {
      out.append(path);
      out += '\n';
      return out;
    }
    const void* before = at > pos ? ::memrchr(text.data() + pos, '\n', at - pos) : nullptr;
    const std::size_t line_start = before ? static_cast<const char*>(before) - text.data() + 1 : pos;
    const void* after = std::memchr(text.data() + at, '\n', text.size() - at);
    const std::size_t line_end = after ? static_cast<const char*>(after) - text.data() : text.size();
    number += static_cast<std::size_t>(std::count(text.data() + counted_to, text.data() + line_start, '\n'));
    counted_to = line_start;
    print_line(out, path, number, std::string_view(text.data() + line_start, line_end - line_start), after != nullptr);
    if (++lines == kMaxLines) return out;
    pos = line_end + 1;
  }
  if (lines > 0 && span.nul)
    out += fmt::format("{}: WARNING: stopped searching binary file after match (found \"\\0\" byte around offset {})\n", path,
                       *span.nul);
  return out;
}

bool has_byte_order_mark(std::string_view d) {
  return d.starts_with("\xEF\xBB\xBF") || d.starts_with("\xFF\xFE") || d.starts_with("\xFE\xFF");
}

// ---- the walk ----------------------------------------------------------------------------------

using GrepWalk = OrderedWalk<std::string>;
using SharedDir = std::shared_ptr<const core::UniqueFd>;
constexpr std::size_t kFilesPerTask = 8;

// A run of files of one folder, searched in name order.
// A regular file's bytes, read into `buffer`; nothing for one over kMaxFileSize (which rg
// skips). No fstat first: the listing says what kind the entry is, the open follows no link, and
// a regular file's read comes short only at its end, so a read that does not fill the buffer has
// read the file whole (most files fit the first 64 KiB; a bigger one grows the buffer up to one
// byte past the limit, and the buffer goes back to its size after).
constexpr std::size_t kFirstRead = 64 * 1024;

std::optional<std::string_view> read_searched_file(int fd, std::string& buffer) {
  if (buffer.size() != kFirstRead) {
    buffer.resize(kFirstRead);
    buffer.shrink_to_fit();
  }
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // a folder or a device: not a file to search
    got += static_cast<std::size_t>(n);
    if (n == 0 || got < buffer.size()) break;
    if (got > kMaxFileSize) return std::nullopt;
    buffer.resize(kMaxFileSize + 1);
  }
  return std::string_view(buffer.data(), got);
}

class FilesTask final : public GrepWalk::Task {
 public:
  FilesTask(Shared& s, SharedDir dir, std::shared_ptr<const Listing> listing, std::string rel, std::vector<std::uint32_t> files)
      : s_(s), dir_(std::move(dir)), listing_(std::move(listing)), rel_(std::move(rel)), files_(std::move(files)) {}

  void run(GrepWalk::Out& out) override {
    std::string buffer;
    for (const std::uint32_t index : files_) {
      if (out.stopping() || s_.over()) return;
      const Listing::Entry& e = listing_->entries()[index];
      core::UniqueFd fd = open_file(e.name);
      // rg reports a file it cannot read and then ends with code 2, which the tool took for a
      // failed search and lost every match found: here such a file is left out, as glob_files
      // and the listings leave out what they cannot read.
      if (!fd) continue;
      const auto read = read_searched_file(fd.get(), buffer);
      if (!read) continue;
      const std::string_view bytes = *read;
      if (has_byte_order_mark(bytes)) {
        s_.declined = true;
        return;
      }
      if (bytes.empty()) continue;
      std::string path = s_.root;
      if (path != "/") path += '/';
      if (!rel_.empty()) {
        path += rel_;
        path += '/';
      }
      path += e.view();
      std::string found = search_bytes(s_, path, bytes);
      if (!found.empty()) out.result(std::move(found));
    }
  }

 private:
  // Opened without touching its access time where the system lets this process (the file's
  // owner, or root): the search reads every file of the tree, and each time stamp is a write.
  core::UniqueFd open_file(const char* name) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (noatime_) {
      core::UniqueFd fd(::openat(dir_->get(), name, kFlags | O_NOATIME));
      if (fd || errno != EPERM) return fd;
      noatime_ = false;
    }
    return core::UniqueFd(::openat(dir_->get(), name, kFlags));
  }

  Shared& s_;
  SharedDir dir_;
  std::shared_ptr<const Listing> listing_;
  std::string rel_;
  std::vector<std::uint32_t> files_;
  bool noatime_ = true;
};

class DirTask final : public GrepWalk::Task {
 public:
  DirTask(Shared& s, SharedDir parent, std::string name, std::string rel)
      : s_(s), parent_(std::move(parent)), name_(std::move(name)), rel_(std::move(rel)) {}

  void run(GrepWalk::Out& out) override {
    if (out.stopping() || s_.over()) return;
    int fd = -1;
    if (parent_) {
      fd = ::openat(parent_->get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else if (auto root = file_manager::open_checked_dir(fs::path(s_.root), false)) {
      fd = ::dup(root->get());
      if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    parent_.reset();
    if (fd < 0) return;  // an unreadable folder, or one swapped for a link, is left out
    const SharedDir dir = std::make_shared<const core::UniqueFd>(fd);
    auto read = Listing::read(fd);
    if (!read) return;
    auto listing = std::make_shared<const Listing>(std::move(*read));
    std::vector<std::uint32_t> files;
    const auto flush = [&] {
      if (files.empty()) return;
      out.task(std::make_unique<FilesTask>(s_, dir, listing, rel_, std::move(files)));
      files.clear();
    };
    const auto& entries = listing->entries();
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
      const Listing::Entry& e = entries[i];
      const std::string_view name = e.view();
      // rg would read these and follow rules this search does not copy: rg answers instead.
      if (name == ".gitignore" || name == ".ignore" || name == ".rgignore" || name == ".git") {
        s_.declined = true;
        return;
      }
      const bool dir_entry = e.type == DT_DIR;
      if (!dir_entry && e.type != DT_REG) continue;  // links are not followed; no other kind is read
      // The glob first: a name it names is searched even when hidden; a file it does not name,
      // not at all (an excluding glob only excludes).
      bool named = false;
      if (s_.glob) {
        const bool hit = s_.glob->matches(name);
        if (s_.glob->negated() && hit) continue;
        if (!s_.glob->negated()) {
          if (hit) named = true;
          else if (!dir_entry) continue;
        }
      }
      if (!named && name.starts_with('.')) continue;
      // Protected paths below the root are neither entered nor searched.
      if (!s_.closed.empty() && s_.is_closed(join_rel(rel_, name))) continue;
      if (dir_entry) {
        std::string below = join_rel(rel_, name);
        flush();
        out.task(std::make_unique<DirTask>(s_, dir, std::string(name), std::move(below)));
        continue;
      }
      files.push_back(i);
      if (files.size() == kFilesPerTask) flush();
    }
    flush();
  }

 private:
  Shared& s_;
  SharedDir parent_;
  std::string name_;
  std::string rel_;
};

}  // namespace

core::Result<std::optional<LocalGrepOutput>> local_grep(const LocalGrepRequest& request) {
  const auto translated = rg_pattern_for_re2(request.pattern);
  if (!translated) return std::nullopt;
  std::optional<NameGlob> glob;
  if (request.glob) {
    glob = NameGlob::parse(*request.glob);
    if (!glob) return std::nullopt;
  }
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_nl(true);
  options.set_case_sensitive(!request.case_insensitive);
  options.set_max_mem(64 << 20);
  Shared shared("(?m)" + *translated, options);
  if (!shared.re.ok()) return std::nullopt;
  shared.glob = std::move(glob);
  shared.include_content = request.include_content;
  shared.root = request.root.string();
  for (const auto& c : request.closed)
    if (file_manager::path_within_roots(c, {request.root}) && !file_manager::paths_equal(c, request.root))
      shared.closed.push_back(c.lexically_relative(request.root).generic_string());

  shared.deadline = core::clock().steady() + request.limit;
  LocalGrepOutput result;
  GrepWalk walk(request.cancel);
  walk.run(std::make_unique<DirTask>(shared, nullptr, std::string(), std::string()), [&](std::string& block) {
    if (shared.over()) return false;
    if (result.text.size() + block.size() > request.output_max) {
      // Cut as the capture of rg's output would be: whole lines within the limit.
      const std::size_t room = request.output_max - result.text.size();
      const std::size_t nl = std::string_view(block).substr(0, room).rfind('\n');
      if (nl != std::string::npos) result.text.append(block, 0, nl + 1);
      result.cut = true;
      return false;
    }
    result.text += block;
    return true;
  });
  if (shared.declined) return std::nullopt;
  if (is_cancelled(request.cancel)) return core::fail("用户取消了命令执行");
  if (shared.expired)
    return core::fail(fmt::format("命令执行超时（{}秒限制）", request.limit.count() / 1000), core::ErrorKind::command_timed_out);
  return result;
}

}  // namespace agent
