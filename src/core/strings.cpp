/*
 * Text helpers on byte strings: trimming, splitting and joining, case changes, cuts by character
 * or byte count, a check for single path names, hex and base64. Most work directly on UTF-8 bytes,
 * telling continuation bytes by their top bits 10; only full Unicode lowercasing goes through ICU.
 * Trims and prefix cuts return views into the caller's bytes, so that storage must outlive the
 * result, while functions returning std::string copy. Nothing is shared between calls but constant
 * tables, and base64 encoding and decoding rest on the same alphabet.
 */
#include "core/strings.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>

#include "core/paths.hpp"

namespace core {

namespace {

// UTF-8 forms of the White_Space characters, matched as bytes (all are at most 3 bytes long).
constexpr std::array<std::string_view, 24> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Gives the byte length of the one white space character at the front, or 0 if there is none.
// Empty input must give 0, since that is what ends the loop in trim_start.
std::size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  // Plain ASCII decides at once; only a few lead bytes can start a wider space.
  const auto c = static_cast<unsigned char>(s.front());
  if (c < 0x80) return ascii_white_space(c) ? 1 : 0;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  for (auto w : kWhiteSpace) {
    if (s.starts_with(w)) return w.size();
  }
  return s.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

// The last byte of a wider space is a continuation byte, which says little about the character, so
// there is no lead byte shortcut here and the whole table is tried.
std::size_t white_space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  if (const auto c = static_cast<unsigned char>(s.back()); c < 0x80) return ascii_white_space(c) ? 1 : 0;
  for (auto w : kWhiteSpace) {
    if (s.ends_with(w)) return w.size();
  }
  return s.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time: a symbol's byte maps to its value 0 to 63, every other byte
// to -1. '=' is not in the alphabet, so it is -1 too and base64_decode has to handle it apart.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

template <class Part>
std::string join_parts(std::span<const Part> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (std::size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// Keeps empty pieces: "a,,b" on "," gives "a", "" and "b", and empty text gives one empty piece.
// An empty separator would match at every position without moving start, so it returns the whole
// text instead.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  if (sep.empty()) return {std::string(s)};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string join(std::span<const std::string> parts, std::string_view sep) { return join_parts(parts, sep); }

std::string join(std::span<const std::string_view> parts, std::string_view sep) { return join_parts(parts, sep); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The sizes are compared first, so the prefix test then covers both texts whole.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ci(a, b);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (prefix.size() > s.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// The root locale keeps the result independent of the machine's language settings, such as the
// Turkish rules for I. The result may differ in byte length from the input.
std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Takes one byte, then the continuation bytes after it, as one character. The unconditional step
// means malformed text still moves forward: a stray continuation byte at the start counts as a
// character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < max_chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return count;
}

// The marker comes on top of max_chars and is added only when something was cut off.
std::string cut_chars(std::string_view s, std::size_t max_chars, std::string_view marker) {
  const std::string_view head = utf8_prefix(s, max_chars);
  std::string out(head);
  if (head.size() < s.size()) out += marker;
  return out;
}

// The limit is in bytes, and the cut moves back to a character's start. For 61 C3 A9 with a limit
// of 2, s[2] is a continuation byte, so end drops to 1 and only "a" is left.
std::string_view utf8_cut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Comes before the byte loop because the C1 test below relies on C2 being a lead byte with a
  // continuation byte after it.
  if (!is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // C1 controls U+0080-U+009F are C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char, or bytes from 0x80 up could sign-extend and spill ones over the
  // other bytes of the group.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left makes two symbols: "M" is 0x4D, v is 0x4D0000, the indexes are 19 and 16, and
  // the output is "TQ==".
  if (rest == 1) {
    const std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // Symbols first, then only '=' up to the end.
  std::size_t symbols = 0;
  while (symbols < text.size() && kDecode[static_cast<unsigned char>(text[symbols])] >= 0) ++symbols;
  for (std::size_t i = symbols; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') continue;
    // A symbol after padding blames the first '='; anything else blames itself.
    if (kDecode[c] >= 0) return fail(fmt::format("Invalid symbol {}, offset {}.", int{'='}, symbols));
    return fail(fmt::format("Invalid symbol {}, offset {}.", int{c}, i));
  }
  const std::size_t padding = text.size() - symbols;
  // One symbol over a group of four carries 6 bits, too few for a byte, so no padding could
  // complete it.
  if (symbols % 4 == 1) return fail("Invalid input length.");
  // Padding is required and exact: two symbols over need "==", three need "=", and a full group
  // none, which the outer % 4 turns from 4 into 0.
  if (padding != (4 - symbols % 4) % 4) return fail("Invalid padding");

  // The unused low bits of the last symbol must be zero, so every text has one decoding.
  if (symbols % 4 != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two symbols hold 12 bits for one byte, leaving 4 unused; three hold 18 for two bytes,
    // leaving 2. "TR==" is refused, as R is 17 and its low bit is set.
    const int unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if (kDecode[last] & unused_mask) {
      return fail(fmt::format("Invalid last symbol {}, offset {}.", int{last}, symbols - 1));
    }
  }

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits shift out of the top of acc harmlessly: it is unsigned, and only the lowest `bits`
    // bits are still to be written.
    acc = (acc << 6) | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace core
