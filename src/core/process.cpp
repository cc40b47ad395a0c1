#include "core/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace core {

Status exec_self(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", raw.data());
  return fail("重启失败: " + errno_text(errno));
}

}  // namespace core
