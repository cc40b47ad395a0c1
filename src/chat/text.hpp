#pragma once
// Character-level text helpers of the chat engine. Counts are Unicode scalar values of UTF-8
// text; a stray byte of broken UTF-8 counts as one character and is never split off its
// neighbours' bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace chat {

std::size_t char_count(std::string_view text);
// The first n characters (all of the text when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t n);
// ASCII letters lower-cased, every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace chat
