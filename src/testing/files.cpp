/*
 * Reads and writes whole files, damages single SQLite pages and finds programs for tests. The page
 * functions load the database into memory and take the page size from its header; a size of 0
 * means there is no usable header, and both then give an empty result. Damaged bytes go out
 * through rewrite_file, which adds a rising modification time to what write_file does.
 */
#include "testing/files.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <cstdlib>
#include <sstream>

namespace zv_testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// The page size the file's header gives (bytes 16 and 17, big-endian; 1 stands for 65536).
std::size_t sqlite_page_size(const std::string& bytes) {
  if (bytes.size() < 100) return 0;
  // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended. Bytes 0x10
  // 0x00 give 16 << 8 | 0 = 4096.
  const std::size_t size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[16])) << 8 |
                           static_cast<unsigned char>(bytes[17]);
  return size == 1 ? 65536 : size;
}

}  // namespace

std::size_t sqlite_page_count(const fs::path& db) {
  const std::string bytes = read_file(db);
  const std::size_t page = sqlite_page_size(bytes);
  // The division drops a partial last page.
  return page ? bytes.size() / page : 0;
}

std::string damage_sqlite_page(const fs::path& db, std::size_t page) {
  std::string bytes = read_file(db);
  const std::size_t size = sqlite_page_size(bytes);
  // Pages count from 1, and the page must lie wholly in the file: page 3 of 4096 bytes needs at
  // least 12288.
  if (size == 0 || page == 0 || page * size > bytes.size()) return {};
  // Noise of a fixed seed, so a failure is the same on the next run.
  std::uint32_t x = 0x9e3779b9u ^ static_cast<std::uint32_t>(page);
  // Page 2 of 4096 bytes covers offsets 4096 to 8191; page 1 starts at 100, so the header still
  // parses.
  for (std::size_t i = (page - 1) * size + (page == 1 ? 100 : 0); i < page * size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  rewrite_file(db, bytes);
  return bytes;
}

fs::path find_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? fs::path(name) : fs::path();
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Without a colon, dir was the whole rest, so dirs becomes empty and the loop ends.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    // X_OK also holds for a directory that may be searched, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
  }
  return {};
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

void rewrite_file(const fs::path& p, std::string_view text) {
  write_file(p, text);
  // The count is shared by the whole process: the first call adds 1 s to the clock, the second 2
  // s, so two quick rewrites still differ by about a second.
  static std::atomic<long> tick = 0;
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(++tick));
}

void write_link(const fs::path& to, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(to, at);
}

int ended_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers the child copied from the test process.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child has been reaped by now, so the pid is not even a zombie's.
  return pid;
}

std::filesystem::path put_stale_temp_file(const std::filesystem::path& dir, std::string_view name) {
  const auto p = dir / ("." + std::string(name) + "." + std::to_string(ended_pid()) + ".1748766600123456789.tmp");
  write_file(p, "cut short");
  return p;
}

}  // namespace zv_testing
