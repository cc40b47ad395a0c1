#include "testing/files.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

fs::path find_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? fs::path(name) : fs::path();
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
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
  static std::atomic<long> tick = 0;
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(++tick));
}

void write_link(const fs::path& to, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(to, at);
}

int ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::filesystem::path put_stale_temp_file(const std::filesystem::path& dir, std::string_view name) {
  const auto p = dir / ("." + std::string(name) + "." + std::to_string(ended_pid()) + ".1748766600123456789.tmp");
  write_file(p, "cut short");
  return p;
}

}  // namespace zv_testing
