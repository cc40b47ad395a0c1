/*
 * Implements the JSON value tree, its two writers and its parser. The accessors read a variant
 * whose index is the value's type, and the writers walk the tree recursively through them, sharing
 * one string escaper and one float formatter. Parsing runs a single cursor over the text, filling
 * each array element or object member in place, and the first error stops the descent and becomes
 * a message with line and column. Integers keep their sign kind throughout: negative ones are Int,
 * the others UInt.
 */
#include "core/json.hpp"

#include <charconv>
#include <tuple>
#include <cmath>
#include <cstring>

namespace core {

namespace {
// The const accessors return references, so a value of another type needs a lasting empty object
// to refer to.
const std::string kEmptyString;
const JsonArray kEmptyArray;
const JsonObject kEmptyObject;
}  // namespace

bool Json::as_bool() const { return is_bool() && std::get<bool>(v_); }

std::int64_t Json::as_int() const {
  if (type() == Type::Int) return std::get<std::int64_t>(v_);
  if (type() == Type::UInt) {
    auto u = std::get<std::uint64_t>(v_);
    // A value above INT64_MAX gives 0 instead of wrapping negative: 9223372036854775808 reads as 0
    // here and in full through as_uint.
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

// An Int gives 0 too, as it is negative and has no unsigned form.
std::uint64_t Json::as_uint() const { return type() == Type::UInt ? std::get<std::uint64_t>(v_) : 0; }

double Json::as_double() const {
  switch (type()) {
    case Type::Int: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::UInt: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Type::Float: return std::get<double>(v_);
    default: return 0.0;
  }
}

const std::string& Json::as_string() const { return is_string() ? std::get<std::string>(v_) : kEmptyString; }
const JsonArray& Json::items() const { return is_array() ? std::get<JsonArray>(v_) : kEmptyArray; }
// Unlike the const overload, this one changes the value: anything but an array is discarded and
// replaced by an empty array. Check the type first when the old content matters.
JsonArray& Json::items() {
  if (!is_array()) v_ = JsonArray{};
  return std::get<JsonArray>(v_);
}
const JsonObject& Json::members() const { return is_object() ? std::get<JsonObject>(v_) : kEmptyObject; }
JsonObject& Json::members() {
  if (!is_object()) v_ = JsonObject{};
  return std::get<JsonObject>(v_);
}

const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& m = std::get<JsonObject>(v_);
  // Searching from the back makes the last duplicate win. The cost grows with the number of
  // members, as there is no index.
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

Json* Json::find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

// With {"a":1,"a":2}, setting a to 3 gives {"a":1,"a":3}: earlier duplicates stay. On a value that
// is not an object, find gives null and members() then replaces the value with an empty object.
// The returned reference lasts only until another member is appended, since the vector may move
// its elements.
Json& Json::set(std::string key, Json value) {
  if (Json* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  auto& m = members();
  m.emplace_back(std::move(key), std::move(value));
  return m.back().second;
}

void Json::push(Json value) { items().push_back(std::move(value)); }

std::size_t Json::size() const {
  if (is_array()) return std::get<JsonArray>(v_).size();
  if (is_object()) return std::get<JsonObject>(v_).size();
  return 0;
}

// Equality is by kind and content, so 1 and 1.0 differ. Objects compare as ordered lists:
// {"a":1,"b":2} is not equal to {"b":2,"a":1}.
bool operator==(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number() && a.type() != b.type()) {
    if (a.type() == Json::Type::Float || b.type() == Json::Type::Float) return false;
    return false;  // Int holds only negatives, UInt only non-negatives: never equal
  }
  return a.v_ == b.v_;
}

// ---- writing ------------------------------------------------------------------------------

void append_json_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied, which need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes that need no escape only lengthen the run, which is copied in one append when an
    // escape or the end comes. The cast to unsigned keeps UTF-8 bytes from looking negative and
    // passing for controls.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_quoted(out, s);
  return out;
}

std::string format_double(double d) {
  // JSON has no spelling for NaN or the infinities, so such a value reads back as null, not as a
  // number.
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // rest of the function only places the point. The longest such text is 24 characters, so the
  // buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci = [-]D[.DDD]e[+-]XX
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  auto epos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and exp10 is 3, so kk is 4 and k is -1: the point falls after
  // the fourth digit. A k of zero or more is the number of zeros a whole number lacks.
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - length;
  // 1200 has digits 12, kk 4 and k 2, giving 1200.0. The limit of 16 makes 1e15 print in full with
  // .0, while 1e16 has kk 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has digit 1 and kk -2, so two zeros go in after the point. The smallest kk here is -4,
    // as in 0.00001; 0.000001 is written 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

template <class I>
void append_integer(std::string& out, I i) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion always fits.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

void write_compact(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::Type::Null: out += "null"; break;
    case Json::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Json::Type::Int: append_integer(out, v.as_int()); break;
    case Json::Type::UInt: append_integer(out, v.as_uint()); break;
    case Json::Type::Float: out += format_double(v.as_double()); break;
    case Json::Type::String: append_json_quoted(out, v.as_string()); break;
    case Json::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_quoted(out, k);
        out.push_back(':');
        write_compact(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// level is the depth of v itself: children are indented one level more and the closing bracket
// returns to level. The caller has already placed the cursor, so nothing is indented before the
// opening bracket. Empty containers stay on one line, and scalars go through write_compact so both
// forms spell them alike.
void write_pretty(std::string& out, const Json& v, int level) {
  switch (v.type()) {
    case Json::Type::Array: {
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.items()) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(out, level + 1);
        write_pretty(out, e, level + 1);
      }
      out.push_back('\n');
      indent(out, level);
      out.push_back(']');
      return;
    }
    case Json::Type::Object: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.members()) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(out, level + 1);
        append_json_quoted(out, k);
        out += ": ";
        write_pretty(out, e, level + 1);
      }
      out.push_back('\n');
      indent(out, level);
      out.push_back('}');
      return;
    }
    default: write_compact(out, v);
  }
}

}  // namespace

std::string Json::dump() const {
  std::string out;
  write_compact(out, *this);
  return out;
}

std::string Json::dump_pretty() const {
  std::string out;
  write_pretty(out, *this, 0);
  return out;
}

// ---- reading ------------------------------------------------------------------------------
// A strict RFC 8259 reader straight into the tree (about twice as fast as going through a SAX
// interface): UTF-8 checked, lone surrogates refused, nesting capped.

namespace {

// Each level of nesting costs two calls on the stack, value and then object or array, so this cap
// bounds the stack a text can use.
constexpr int kMaxDepth = 256;

// Each reading method moves p_ past what it accepted and returns true, or records an error and
// returns false, which callers pass straight up. The reader points into the caller's text, which
// must outlive it, and is used for one document.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  Result<Json> document() {
    Json v;
    skip_ws();
    if (!value(v, 0)) return fail(message());
    skip_ws();
    if (p_ != end_) {
      err("trailing characters");
      return fail(message());
    }
    return v;
  }

 private:
  // Called only after a failure, so the line and column cost nothing on good input. Both start at
  // 1, and columns count bytes: a two-byte character before the error adds two.
  std::string message() const {
    std::size_t line = 1, column = 1;
    for (const char* q = begin_; q < err_at_ && q < end_; ++q) {
      if (*q == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return "invalid JSON: " + error_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  bool err(const char* what) {
    // Only the first error is kept, with the cursor's position at that moment. Returning false
    // lets callers record and leave in one statement.
    if (error_.empty()) {
      error_ = what;
      err_at_ = p_;
    }
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(const char* word, std::size_t n) {
    // The length is checked first so that memcmp stays inside the text. What follows the word is
    // left to the caller: truex reads true, then fails on the x.
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return err("invalid literal");
    p_ += n;
    return true;
  }

  // depth is the number of containers around this value. The document starts at 0, so the 256th
  // nested container is accepted and the 257th refused.
  bool value(Json& out, int depth) {
    if (p_ == end_) return err("unexpected end of input");
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't':
        if (!literal("true", 4)) return false;
        out = Json(true);
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        out = Json(false);
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        out = Json();
        return true;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return err("expected value");
    }
  }

  bool object(Json& out, int depth) {
    if (depth > kMaxDepth) return err("nesting deeper than 256 levels");
    ++p_;
    out = Json::object();
    JsonObject& members = out.members();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      // A comma leads back here, so the trailing one in {"a":1,} is refused: a closing brace is
      // not a name.
      if (p_ == end_ || *p_ != '"') return err("expected member name");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return err("expected ':'");
      ++p_;
      skip_ws();
      // The member is added with a null value and parsed in place, which saves moving a finished
      // subtree. No lookup is made, so duplicates are kept. The reference to its value stays good
      // because this vector does not grow until that value is done.
      members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
      if (!value(members.back().second, depth)) return false;
      skip_ws();
      if (p_ == end_) return err("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return err("expected ',' or '}'");
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return err("nesting deeper than 256 levels");
    ++p_;
    out = Json::array();
    JsonArray& items = out.items();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      // A null element is added first and filled in place. For [1,] the value reader meets the
      // closing bracket and fails with "expected value".
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_ws();
      if (p_ == end_) return err("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return err("expected ',' or ']'");
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The cursor moves only once all four digits are good, so an error points at the first of them.
  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return err("invalid escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return err("invalid escape");
      out = (out << 4) | static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // The caller has already ruled out lone surrogates and joined pairs. U+00E9 takes the second
  // branch and becomes the bytes C3 A9.
  static void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One UTF-8 sequence starting at p_ (p_ points at a byte >= 0x80): checked, then copied.
  bool utf8(std::string& s) {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    std::size_t n;
    unsigned cp;
    // The first byte sets the length and gives the top bits. 80 to BF only continue a sequence, C0
    // and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF.
    if (u[0] >= 0xC2 && u[0] <= 0xDF) n = 2, cp = u[0] & 0x1Fu;
    else if (u[0] >= 0xE0 && u[0] <= 0xEF) n = 3, cp = u[0] & 0x0Fu;
    else if (u[0] >= 0xF0 && u[0] <= 0xF4) n = 4, cp = u[0] & 0x07u;
    else return err("invalid UTF-8");
    if (left < n) return err("invalid UTF-8");
    for (std::size_t i = 1; i < n; ++i) {
      if ((u[i] & 0xC0) != 0x80) return err("invalid UTF-8");
      cp = (cp << 6) | (u[i] & 0x3Fu);
    }
    // These have well-formed bytes but no valid meaning: E0 80 80 is an overlong zero, ED A0 80 is
    // the surrogate D800, and F4 90 80 80 would be 0x110000.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return err("invalid UTF-8");
    s.append(p_, n);
    p_ += n;
    return true;
  }

  bool string(std::string& s) {
    ++p_;  // opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        // Plain ASCII is passed over here and appended as one block. Quotes, escapes, controls and
        // bytes from 0x80 stop the run, as each needs its own handling below.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      s.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return err("unterminated string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return err("control character in string");
      if (c >= 0x80) {
        if (!utf8(s)) return false;
        continue;
      }
      // backslash
      ++p_;
      if (p_ == end_) return err("unterminated string");
      char e = *p_++;
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return err("lone leading surrogate in hex escape");
            p_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return err("invalid surrogate pair in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return err("lone trailing surrogate in hex escape");
          }
          put_utf8(s, cp);
          break;
        }
        // The cursor is already past the letter, so it steps back to make the error point at it.
        default: --p_; return err("invalid escape");
      }
    }
  }

  // The grammar is checked by hand first, and from_chars then converts exactly the span from start
  // to p_. It also decides the kind: a fraction or exponent makes a Float even when the value is
  // whole, so 1e2 is not an integer.
  bool number(Json& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return err("invalid number");
    if (*p_ == '0') {
      ++p_;
      // A leading zero must stand alone, so 012 is refused while 0 and 0.5 pass.
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return err("invalid number");
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return err("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return err("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
      // -0 comes this way, and as the Json constructor sorts by value, it is stored as the UInt 0;
      // -0.0 keeps its sign as a Float. An integer too large for 64 bits fails the conversion and
      // falls through to the double below.
      if (negative) {
        long long i = 0;
        auto r = std::from_chars(start, p_, i);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = Json(i);
          return true;
        }
      } else {
        unsigned long long u = 0;
        auto r = std::from_chars(start, p_, u);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = Json(u);
          return true;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits are floating point.
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    // A number such as 1e400 is refused rather than turned into infinity, which could not be
    // written back.
    if (r.ec == std::errc::result_out_of_range) return err("number out of range");
    if (r.ec != std::errc()) return err("invalid number");
    out = Json(d);
    return true;
  }

  // p_ stays between begin_ and end_. The text need not end in a zero byte, so p_ is compared with
  // end_ before it is read.
  const char* p_;
  const char* begin_;
  const char* end_;
  const char* err_at_ = nullptr;
  std::string error_;
};

}  // namespace

// The tree holds its own copies of strings, so the result may outlive text.
Result<Json> parse_json(std::string_view text) { return Reader(text).document(); }

}  // namespace core
