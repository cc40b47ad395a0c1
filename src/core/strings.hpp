#pragma once
// Small text helpers. Text is UTF-8; only the operations named ASCII look at bytes alone.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace core {

// Removes Unicode white space (the White_Space property: ASCII blanks and controls 9-13, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from the ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Removes every c from both ends ("''a'" with '\'' gives "a").
std::string_view strip_char(std::string_view s, char c);
// True when every character of s is white space as above (also for empty s).
bool is_blank(std::string_view s);

// The pieces between occurrences of sep ("a,,b" gives "a", "", "b"; "" gives one empty piece).
// An empty sep gives s as the only piece.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(std::span<const std::string> parts, std::string_view sep);
std::string join(std::span<const std::string_view> parts, std::string_view sep);

// ASCII case: only the letters A-Z and a-z change; every other byte, UTF-8 included, stays.
// For words of our own (protocol names, header names, keywords); text for people goes through
// unicode_lower.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// ASCII case-insensitive prefix test (other bytes compare exactly).
bool starts_with_ci(std::string_view s, std::string_view prefix);

// Full Unicode lower-casing through ICU, root locale (one character may become several); an
// invalid UTF-8 sequence becomes U+FFFD.
std::string unicode_lower(std::string_view s);

// The first max_chars characters of UTF-8 text, a character being a byte that is no continuation
// byte together with the continuation bytes after it; all of s when it is shorter.
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars);
// The number of characters of UTF-8 text in the same sense (what utf8_prefix counts): limits on
// text lengths are in these.
std::size_t char_count(std::string_view s);
// utf8_prefix with marker after it when s had more characters ("…" or "..." for a preview).
std::string cut_chars(std::string_view s, std::size_t max_chars, std::string_view marker);
// The longest start of s of at most max_bytes bytes that ends before a character's first byte,
// so no character is split: for limits in bytes.
std::string_view utf8_cut(std::string_view s, std::size_t max_bytes);

// True when name can be used as exactly one path component: 1 to 255 bytes of valid UTF-8,
// without '/', '\', NUL or any other control character (C0, DEL, C1), and not "." or "..".
bool is_plain_component(std::string_view name);

// Two lower-case hex digits per byte.
std::string hex_lower(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet) with padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// Strict decoding: canonical padding required, no padding inside, no white space, zero trailing
// bits. Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid input length.",
// "Invalid last symbol {byte}, offset {offset}.", "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

}  // namespace core
