#pragma once
// Whole-file reads and writes for the tests' fixtures and checks.

#include <cstddef>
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
// A symbolic link at `at` to `to`, making the folders of `at` first.
void write_link(const std::filesystem::path& to, const std::filesystem::path& at);

// A closed SQLite file (its log copied back) as pages: how many it has, and one of them made
// damaged, its bytes replaced by noise (page 1 keeps its 100-byte file header), rewritten as
// rewrite_file does. The damaged file's bytes come back.
std::size_t sqlite_page_count(const std::filesystem::path& db);
std::string damage_sqlite_page(const std::filesystem::path& db, std::size_t page);

// The program a command name runs, as a shell finds it: a name with a slash as it is, any other
// looked up in PATH. Empty when there is no such executable.
std::filesystem::path find_program(const std::string& name);

// The pid of a process that has just ended, for the name of a temporary file a killed writer
// left behind (".{name}.{pid}.{nanos}.tmp").
int ended_pid();
// Such a file in dir for the store file name; its path.
std::filesystem::path put_stale_temp_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace zv_testing
