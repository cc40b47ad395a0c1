// zelvik-net-relay SOCKET PORT -- PROGRAM [ARGS...]
//
// Started inside a command sandbox, whose network namespace has only its own loopback: listens
// on 127.0.0.1:PORT there, then runs PROGRAM in its own place (same process, so the sandbox sees
// the line's shell as it would without us) while a forked copy carries every connection to the
// Unix socket SOCKET (the program's proxy, bound in from outside). The copy dies with PROGRAM
// (the parent-death signal), so it never keeps the sandbox alive or outlives the line; it holds
// none of PROGRAM's standard streams. One thread polls every connection. Without a listener (the
// port taken, no loopback) PROGRAM still runs, without a network.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <list>
#include <string>
#include <vector>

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

// One connection: bytes read from one side wait in its buffer until the other side takes them.
struct Pair {
  int fd[2] = {-1, -1};  // the client's TCP connection, the proxy's socket
  std::string buf[2];    // read from fd[i], to be written to fd[1 - i]
  bool eof[2] = {false, false};
  bool shut[2] = {false, false};  // fd[1 - i]'s sending ended after eof[i]
};

constexpr std::size_t kBuffer = 64 * 1024;

// Moves what each side has to the other, without blocking; false once the pair is done.
bool step(Pair& p, const pollfd* fds) {
  char tmp[kBuffer];
  for (int i = 0; i < 2; ++i) {
    const int j = 1 - i;
    if (!p.eof[i] && p.buf[i].size() < kBuffer && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(p.fd[i], tmp, kBuffer - p.buf[i].size(), 0);
      if (n > 0) p.buf[i].append(tmp, static_cast<std::size_t>(n));
      else if (n == 0) p.eof[i] = true;
      else if (errno != EAGAIN && errno != EINTR) return false;
    }
    // Sent on at once, without waiting for a poll to say the other side takes it.
    if (!p.buf[i].empty()) {
      const ssize_t n = ::send(p.fd[j], p.buf[i].data(), p.buf[i].size(), MSG_NOSIGNAL);
      if (n > 0) p.buf[i].erase(0, static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    if (p.eof[i] && p.buf[i].empty() && !p.shut[i]) {
      ::shutdown(p.fd[j], SHUT_WR);
      p.shut[i] = true;
    }
  }
  return !(p.shut[0] && p.shut[1]);
}

short wants(const Pair& p, int i) {
  short e = 0;
  if (!p.eof[i] && p.buf[i].size() < kBuffer) e |= POLLIN;
  if (!p.buf[1 - i].empty()) e |= POLLOUT;
  return e;
}

// One thread, one poll over the listener and every connection: nothing here waits on anything
// but the poll.
[[noreturn]] void relay(int listener, const char* socket_path) {
  // Nothing of the program's: no output pipe a caller waits on, no other descriptor.
  if (listener > 3) ::close_range(3, static_cast<unsigned>(listener) - 1, 0);
  ::close_range(static_cast<unsigned>(listener) + 1, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  ::signal(SIGPIPE, SIG_IGN);
  std::list<Pair> pairs;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, pollfd{listener, POLLIN, 0});
    for (const Pair& p : pairs)
      for (int i = 0; i < 2; ++i) {
        // A side with nothing to do is left out, so a peer that hung up cannot spin the loop.
        const short e = wants(p, i);
        fds.push_back(pollfd{e ? p.fd[i] : -1, e, 0});
      }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::_Exit(0);
    }
    std::size_t k = 1;
    for (auto it = pairs.begin(); it != pairs.end(); k += 2) {
      if (step(*it, &fds[k])) {
        ++it;
        continue;
      }
      ::close(it->fd[0]);
      ::close(it->fd[1]);
      it = pairs.erase(it);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece on at once, as it came
    const int proxy = connect_unix(socket_path);  // a local socket: answered at once
    if (proxy < 0) {
      ::close(c);
      continue;
    }
    ::fcntl(proxy, F_SETFL, ::fcntl(proxy, F_GETFL) | O_NONBLOCK);
    Pair& p = pairs.emplace_back();
    p.fd[0] = c;
    p.fd[1] = proxy;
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
    // The sandbox's keeper waits for the line's background programs; this copy is not one of them.
    if (child > 0) ::setenv("ZELVIK_SANDBOX_RELAY_PID", std::to_string(child).c_str(), 1);
  }
  ::execvp(argv[4], argv + 4);
  std::fprintf(stderr, "zelvik-net-relay: %s: %s\n", argv[4], std::strerror(errno));
  return 127;
}
