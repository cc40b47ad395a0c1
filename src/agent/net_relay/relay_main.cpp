// zelvik-net-relay SOCKET PORT -- PROGRAM [ARGS...]
//
// Started inside a command sandbox, whose network namespace has only its own loopback: listens
// on 127.0.0.1:PORT there, then runs PROGRAM in its own place (same process, so the sandbox sees
// the line's shell as it would without us) while a forked copy carries every connection to the
// Unix socket SOCKET (the program's proxy, bound in from outside). The copy dies with PROGRAM
// (the parent-death signal), so it never keeps the sandbox alive or outlives the line; it holds
// none of PROGRAM's standard streams. Without a listener (the port taken, no loopback) PROGRAM
// still runs, without a network.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_unix(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One direction of a connection; at its end the other side learns of it.
void copy(int from, int to) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

void carry(int client, const char* socket_path) {
  const int proxy = connect_unix(socket_path);
  if (proxy < 0) {
    ::close(client);
    return;
  }
  std::thread up(copy, client, proxy);
  copy(proxy, client);
  up.join();
  ::close(proxy);
  ::close(client);
}

[[noreturn]] void relay(int listener, const char* socket_path) {
  // Nothing of the program's: no output pipe a caller waits on, no other descriptor.
  if (listener > 3) ::close_range(3, static_cast<unsigned>(listener) - 1, 0);
  ::close_range(static_cast<unsigned>(listener) + 1, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::_Exit(0);
    }
    try {
      std::thread(carry, c, socket_path).detach();  // the process ends with the line, and them with it
    } catch (...) {
      ::close(c);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: zelvik-net-relay SOCKET PORT -- PROGRAM [ARGS...]\n");
    return 127;
  }
  const char* socket_path = argv[1];
  const int port = std::atoi(argv[2]);
  const int listener = port > 0 && port < 65536 ? listen_on(port) : -1;
  if (listener >= 0) {
    const pid_t program = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != program) std::_Exit(0);  // the program is gone already
      relay(listener, socket_path);
    }
    ::close(listener);
  }
  ::execvp(argv[4], argv + 4);
  std::fprintf(stderr, "zelvik-net-relay: %s: %s\n", argv[4], std::strerror(errno));
  return 127;
}
