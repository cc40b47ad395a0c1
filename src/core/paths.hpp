#pragma once
// Where the system keeps its data. Everything lives under $HOME/.zelvik; paths are computed on
// every call, so tests can point HOME at a temporary folder.

#include <filesystem>
#include <string>

namespace core {

std::filesystem::path home_dir();         // $HOME; else the passwd entry's home; else "."
std::filesystem::path data_dir();         // <home>/.zelvik
std::filesystem::path settings_dir();     // <data>/settings
std::filesystem::path characters_dir();   // <data>/characters
std::filesystem::path work_root_dir();    // <data>/work
std::filesystem::path config_toml_path(); // <data>/config.toml

// Text of a path as shown to the user and compared as text: UTF-8, with every invalid byte
// sequence replaced by U+FFFD, and a leading "\\?\" verbatim prefix removed.
std::string path_display_string(const std::filesystem::path& p);
// The path without a leading "\\?\" (stored paths written on other systems may carry it).
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& p);
// Display name of a directory entry: its last component when that is non-empty valid UTF-8
// and not "." or ".."; otherwise path_display_string of the whole path.
std::string path_entry_name(const std::filesystem::path& p);

// True when s is valid UTF-8.
bool is_valid_utf8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace core
