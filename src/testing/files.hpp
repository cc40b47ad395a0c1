#pragma once
// Whole-file reads and writes for the tests' fixtures and checks.

#include <filesystem>
#include <string>
#include <string_view>

namespace zv_testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Replaces the file with text, making its folders first.
void write_file(const std::filesystem::path& p, std::string_view text);
// write_file, then a modification time later than any this process gave before: a store that
// rereads on a changed time sees every rewrite, even on a file system with coarse times.
void rewrite_file(const std::filesystem::path& p, std::string_view text);

}  // namespace zv_testing
