#include "testing/files.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

namespace zv_testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

}  // namespace zv_testing
