#pragma once
// Text rules shared by role ids, memory slugs and skill names.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace character {

// The characters of UTF-8 text, each as its bytes (an invalid byte counts as one character).
std::vector<std::string_view> split_chars(std::string_view s);

// A role id or plugin id that may become one folder name: a plain path component that also
// holds no ':' (the stores are shared with systems where it means a drive or a stream).
bool is_safe_id(std::string_view id);

// True when path names a regular file (a link to one counts).
bool regular_file_at(const std::filesystem::path& path);

// Removes path and everything below it without following a symbolic link anywhere: a link is
// removed as a link, never entered. A missing path is fine.
core::Status remove_tree(const std::filesystem::path& path);

}  // namespace character
