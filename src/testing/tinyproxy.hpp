#pragma once
// A real HTTP proxy for the tests: Debian's tinyproxy in the foreground on a free loopback port.

#include <sys/types.h>

#include <cstdio>
#include <filesystem>

namespace zv_testing {

bool tinyproxy_installed();

// A loopback port that was free a moment ago.
int free_port();

// tinyproxy in the foreground, its configuration written into dir; ready once it logs that it
// accepts connections.
class Tinyproxy {
 public:
  Tinyproxy(const std::filesystem::path& dir, int port);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  FILE* out_ = nullptr;
};

}  // namespace zv_testing
