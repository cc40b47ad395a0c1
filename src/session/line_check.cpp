// Whether a line of messages.jsonl is a message, decided without building it.
//
// Paging counts valid messages from the start of the log, so every line before a page must be
// judged; building each line's JSON tree only to throw it away was most of the cost of a big log.
// This walks the bytes once, with the same acceptance as core::parse_json and
// parse_session_message, and allocates nothing. A member name with an escape in it is left to the
// full parse (its decoded text decides whether it is "role").

#include <charconv>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "session/session_internal.hpp"

namespace session::detail {

namespace {

constexpr int kMaxDepth = 256;  // as core::parse_json

class Check {
 public:
  Check(const char* p, const char* end)
      : p_(reinterpret_cast<const unsigned char*>(p)), end_(reinterpret_cast<const unsigned char*>(end)) {}

  // The document as a message line; none when a member name holds an escape.
  std::optional<LineKind> message() {
    ws();
    if (p_ == end_ || *p_ != '{') return LineKind::other;
    ++p_;
    bool role = false, content = false, timestamp = false;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return finish(false);
    }
    for (;;) {
      ws();
      if (p_ == end_ || *p_ != '"') return LineKind::other;
      const unsigned char* name = p_ + 1;
      bool escaped = false;
      if (!string(&escaped)) return LineKind::other;
      if (escaped) undecided_ = true;
      const std::string_view key(reinterpret_cast<const char*>(name), static_cast<std::size_t>(p_ - 1 - name));
      ws();
      if (p_ == end_ || *p_ != ':') return LineKind::other;
      ++p_;
      ws();
      if (p_ == end_) return LineKind::other;
      if (!escaped && key == "role") {
        if (role || *p_ != '"') return LineKind::other;
        role = true;
      } else if (!escaped && key == "content") {
        if (content) return LineKind::other;
        content = true;
      } else if (!escaped && key == "timestamp") {
        if (timestamp || (*p_ != '"' && *p_ != 'n')) return LineKind::other;
        timestamp = true;
      }
      if (!value(1)) return LineKind::other;
      ws();
      if (p_ == end_) return LineKind::other;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return finish(role);
      }
      return LineKind::other;
    }
  }

 private:
  std::optional<LineKind> finish(bool role) {
    ws();
    if (p_ != end_) return LineKind::other;
    if (undecided_) return std::nullopt;
    return role ? LineKind::message : LineKind::other;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return literal("true", 4);
      case 'f': return literal("false", 5);
      case 'n': return literal("null", 4);
      default: return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) && number();
    }
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      if (p_ == end_ || *p_ != '"' || !string(nullptr)) return false;
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (!value(depth)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      if (!value(depth)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // Past the plain bytes of a string: up to a quote, a backslash, a control or a non-ASCII byte.
  void plain_run() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // A signed compare puts the bytes from 0x80 up below 0x20 too.
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      if (const int mask = _mm_movemask_epi8(stop)) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20 && *p_ < 0x80) ++p_;
  }

  // One UTF-8 sequence at p_ (a byte from 0x80 up), as strictly as the JSON reader takes it.
  bool utf8() {
    const unsigned char* u = p_;
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    std::size_t n;
    unsigned cp;
    if (u[0] >= 0xC2 && u[0] <= 0xDF) n = 2, cp = u[0] & 0x1Fu;
    else if (u[0] >= 0xE0 && u[0] <= 0xEF) n = 3, cp = u[0] & 0x0Fu;
    else if (u[0] >= 0xF0 && u[0] <= 0xF4) n = 4, cp = u[0] & 0x07u;
    else return false;
    if (left < n) return false;
    for (std::size_t i = 1; i < n; ++i) {
      if ((u[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (u[i] & 0x3Fu);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p_ += n;
    return true;
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      out = (out << 4) | static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // p_ at the opening quote; after it, just past the closing one.
  bool string(bool* escaped) {
    ++p_;
    for (;;) {
      plain_run();
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        while (p_ < end_ && *p_ >= 0x80)
          if (!utf8()) return false;
        continue;
      }
      if (escaped) *escaped = true;
      ++p_;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          break;
        }
        default: return false;
      }
    }
  }

  static bool digit(const unsigned char* p, const unsigned char* end) { return p < end && *p >= '0' && *p <= '9'; }

  bool number() {
    const unsigned char* start = p_;
    if (*p_ == '-') ++p_;
    if (!digit(p_, end_)) return false;
    if (*p_ == '0') {
      ++p_;
      if (digit(p_, end_)) return false;
    } else {
      while (digit(p_, end_)) ++p_;
    }
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      plain = false;
      ++p_;
      if (!digit(p_, end_)) return false;
      while (digit(p_, end_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit(p_, end_)) return false;
      while (digit(p_, end_)) ++p_;
    }
    // Up to 18 digits always fit 64 bits; anything else goes the reader's way: an integer that
    // does not fit is read as floating point, which may be out of range.
    if (plain && p_ - start <= 18) return true;
    const char* s = reinterpret_cast<const char*>(start);
    const char* e = reinterpret_cast<const char*>(p_);
    if (plain) {
      if (*start == '-') {
        long long i = 0;
        if (auto r = std::from_chars(s, e, i); r.ec == std::errc() && r.ptr == e) return true;
      } else {
        unsigned long long u = 0;
        if (auto r = std::from_chars(s, e, u); r.ec == std::errc() && r.ptr == e) return true;
      }
    }
    double d = 0;
    return std::from_chars(s, e, d).ec == std::errc();
  }

  const unsigned char* p_;
  const unsigned char* end_;
  bool undecided_ = false;
};

}  // namespace

LineKind classify_message_line(std::string_view line) {
  const std::string_view t = core::trim(line);
  if (!t.empty()) {
    // Sound JSON holds only checked UTF-8, and what trim took off is white space: the line is
    // valid UTF-8. A line the walk refuses is checked on its own, since bad UTF-8 ends the log.
    const auto kind = Check(t.data(), t.data() + t.size()).message();
    if (!kind) return parse_session_message(line) ? LineKind::message : LineKind::other;
    if (*kind == LineKind::message) return *kind;
  }
  return core::is_valid_utf8(line) ? LineKind::other : LineKind::bad_utf8;
}

}  // namespace session::detail
