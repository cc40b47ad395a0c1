/*
 * Starts a proxy child process and reads its standard output until a line says it accepts
 * connections. The constructor blocks on that reading, so ready() is settled once it returns; the
 * destructor ends and reaps the child, then closes the stream.
 */
#include "testing/tinyproxy.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "testing/child_process.hpp"

#include "core/unique_fd.hpp"

namespace zv_testing {

bool tinyproxy_installed() { return ::access("/usr/bin/tinyproxy", X_OK) == 0; }

// The zeroed address asks for port 0, so the kernel picks an unused one and getsockname reads it
// back.
int free_port() {
  const core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Tinyproxy::Tinyproxy(const std::filesystem::path& dir, int port) {
  const auto conf = dir / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Info\nTimeout 10\n";
  auto child = spawn_child({"/usr/bin/tinyproxy", "-d", "-c", conf.string()}, false);
  pid_ = child.pid;
  if (pid_ < 0) return;
  FILE* f = ::fdopen(child.stdout_fd.get(), "r");
  if (!f) return;  // never ready; the destructor ends it
  (void)child.stdout_fd.release();  // the stream owns it now
  char line[512];
  // fgets gives null at end of file, so a child that exits early leaves ready_ false.
  while (pid_ > 0 && std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).find("Accepting connections") != std::string_view::npos) {
      ready_ = true;
      break;
    }
  }
  out_ = f;
}

Tinyproxy::~Tinyproxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_) std::fclose(out_);
}

}  // namespace zv_testing
