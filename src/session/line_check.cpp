// Whether a line of messages.jsonl is a message, decided without building it.
//
// Paging counts valid messages from the start of the log, so every line before a page must be
// judged; building each line's JSON tree only to throw it away was most of the cost of a big log.
// The line's UTF-8 is checked thirty-two bytes at a time, then its JSON is walked with the same
// acceptance as core::parse_json and parse_session_message, allocating nothing. A member name with
// an escape in it is left to the full parse (its decoded text decides whether it is "role").

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "session/messages_internal.hpp"

namespace session::detail {

namespace {

constexpr int kMaxDepth = 256;  // as core::parse_json

// The bytes of a string up to a quote, a backslash or a control byte, many at a time.
const unsigned char* skip_plain_bytes(const unsigned char* p, const unsigned char* end) {
#if defined(__x86_64__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    if (const int mask = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
  return p;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) const unsigned char* skip_plain_bytes_avx2(const unsigned char* p,
                                                                          const unsigned char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  for (; end - p >= 32; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                                         _mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control));
    if (const int mask = _mm256_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return skip_plain_bytes(p, end);
}
#endif

const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) {
#if defined(__x86_64__)
  static const auto skip = __builtin_cpu_supports("avx2") ? skip_plain_bytes_avx2 : skip_plain_bytes;
  return skip(p, end);
#else
  return skip_plain_bytes(p, end);
#endif
}

class Check {
 public:
  Check(const char* p, const char* end)
      : p_(reinterpret_cast<const unsigned char*>(p)), end_(reinterpret_cast<const unsigned char*>(end)) {}

  // The document as a message line; none when a member name holds an escape.
  std::optional<LineKind> message() {
    ws();
    if (p_ == end_ || *p_ != '{') return LineKind::other;
    bool role = false, content = false, timestamp = false;
    const bool read = list('}', [&] {
      bool escaped = false;
      std::string_view key;
      if (!member_name(&escaped, &key) || p_ == end_) return false;
      if (escaped) undecided_ = true;
      if (!escaped && key == "role") {
        if (role || *p_ != '"') return false;
        role = true;
      } else if (!escaped && key == "content") {
        if (content) return false;
        content = true;
      } else if (!escaped && key == "timestamp") {
        if (timestamp || (*p_ != '"' && *p_ != 'n')) return false;
        timestamp = true;
      }
      return value(1);
    });
    if (!read) return LineKind::other;
    return finish(role);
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

  // An object or an array, p_ at its opening bracket: items (each read by item(), white space
  // around them) separated by commas up to `close`; after it, p_ just past the close.
  template <class Item>
  bool list(unsigned char close, Item&& item) {
    ++p_;
    ws();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      if (!item()) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == close) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // A member's name and its colon, p_ at the name's opening quote; after them, p_ at what follows
  // (white space skipped). *key, when asked for, the name as it stands between its quotes.
  bool member_name(bool* escaped, std::string_view* key) {
    if (p_ == end_ || *p_ != '"') return false;
    const unsigned char* name = p_ + 1;
    if (!string(escaped)) return false;
    if (key) *key = std::string_view(reinterpret_cast<const char*>(name), static_cast<std::size_t>(p_ - 1 - name));
    ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    ws();
    return true;
  }

  bool object(int depth) {
    return depth <= kMaxDepth && list('}', [&] { return member_name(nullptr, nullptr) && value(depth); });
  }

  bool array(int depth) {
    return depth <= kMaxDepth && list(']', [&] { return value(depth); });
  }

  // Past the plain bytes of a string: up to a quote, a backslash or a control byte. The line's
  // UTF-8 was checked before the walk.
  void plain_run() { p_ = skip_plain(p_, end_); }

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
  if (!core::is_valid_utf8(line)) return LineKind::bad_utf8;
  const std::string_view t = core::trim(line);
  if (t.empty()) return LineKind::other;
  if (const auto kind = Check(t.data(), t.data() + t.size()).message()) return *kind;
  return parse_session_message(line) ? LineKind::message : LineKind::other;
}

}  // namespace session::detail
