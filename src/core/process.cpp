#include "core/process.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/launch_env.hpp"

namespace core {

Status exec_self(const std::vector<std::string>& given) {
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given[i] == "--secrets-fd" && i + 1 < given.size()) {
      ++i;
      continue;
    }
    argv.push_back(given[i]);
  }
  ZV_TRY(fd, launch_secrets_pipe());
  argv.push_back("--secrets-fd");
  argv.push_back(std::to_string(*fd));
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", raw.data());
  const int e = errno;
  ::close(*fd);
  return fail("重启失败: " + errno_text(e));
}

void tune_allocator() {
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace core
