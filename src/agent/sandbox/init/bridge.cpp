#include "agent/sandbox/init/bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sandbox_init {

namespace {

constexpr std::size_t kBuffer = 256 * 1024;

int listen_on(int port) {
  if (port <= 0 || port > 65535) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

Bridge::Bridge(std::string socket_path, int port) : socket_path_(std::move(socket_path)), listener_(listen_on(port)) {}

Bridge::~Bridge() {
  close_listener();
  for (Pair& p : pairs_)
    for (int fd : p.fd) ::close(fd);
}

void Bridge::close_listener() {
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void Bridge::add_polls(std::vector<pollfd>& fds) {
  fds.push_back(pollfd{listener_, static_cast<short>(listener_ >= 0 ? POLLIN : 0), 0});
  for (const Pair& p : pairs_)
    for (int i = 0; i < 2; ++i) {
      short e = 0;
      if (!p.eof[i] && p.len[i] < kBuffer) e |= POLLIN;
      if (p.len[1 - i] > 0) e |= POLLOUT;
      // A side with nothing to do is left out, so a peer that hung up cannot spin the loop.
      fds.push_back(pollfd{e ? p.fd[i] : -1, e, 0});
    }
}

// Moves what each side has to the other until neither can take or give more without waiting;
// false once the pair is done. A side that fails (reset, or closed while the other still sent)
// ends only its own direction: what it said before it went still reaches the other side.
bool Bridge::step(Pair& p, const pollfd* fds) {
  for (int i = 0; i < 2; ++i) {
    const int j = 1 - i;
    std::vector<char>& buf = p.buf[i];
    if (buf.empty()) buf.resize(kBuffer);
    bool readable = !p.eof[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR));
    for (bool moved = true; moved;) {
      moved = false;
      if (readable && p.len[i] < kBuffer) {
        if (p.off[i] > 0 && p.off[i] + p.len[i] == kBuffer) {
          std::memmove(buf.data(), buf.data() + p.off[i], p.len[i]);
          p.off[i] = 0;
        }
        const std::size_t end = p.off[i] + p.len[i];
        const ssize_t n = ::recv(p.fd[i], buf.data() + end, kBuffer - end, 0);
        if (n > 0) {
          p.len[i] += static_cast<std::size_t>(n);
          moved = true;
        } else if (n == 0) {
          p.eof[i] = true;
          readable = false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          readable = false;
        } else if (errno != EINTR) {
          p.eof[i] = p.gone[i] = true;  // reset: nothing more comes from it, nothing reaches it
          readable = false;
        }
      }
      if (p.len[i] > 0 && p.gone[j]) p.off[i] = p.len[i] = 0;
      // Sent on at once, without waiting for a poll to say the other side takes it.
      if (p.len[i] > 0) {
        const ssize_t n = ::send(p.fd[j], buf.data() + p.off[i], p.len[i], MSG_NOSIGNAL);
        if (n > 0) {
          p.off[i] += static_cast<std::size_t>(n);
          p.len[i] -= static_cast<std::size_t>(n);
          if (p.len[i] == 0) p.off[i] = 0;
          moved = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          p.gone[j] = true;
          p.off[i] = p.len[i] = 0;
        }
      }
    }
    if (p.eof[i] && p.len[i] == 0 && !p.shut[i]) {
      if (!p.gone[j]) ::shutdown(p.fd[j], SHUT_WR);
      p.shut[i] = true;
    }
  }
  return !((p.shut[0] || p.gone[1]) && (p.shut[1] || p.gone[0]));
}

void Bridge::accept_one() {
  const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) return;
  const int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece on at once, as it came
  const int proxy = connect_unix(socket_path_);                  // a local socket: answered at once
  if (proxy < 0) {
    ::close(c);
    return;
  }
  Pair& p = pairs_.emplace_back();
  p.fd[0] = c;
  p.fd[1] = proxy;
}

void Bridge::handle(const std::vector<pollfd>& fds, std::size_t first) {
  std::size_t k = first + 1;
  for (auto it = pairs_.begin(); it != pairs_.end(); k += 2) {
    if (step(*it, &fds[k])) {
      ++it;
      continue;
    }
    // What a side sent that no one will read is taken first: a close with unread bytes would
    // reset the connection, and a reset can cost the client the answer it has not read yet.
    for (int fd : it->fd) {
      char scratch[4096];
      for (int n = 0; n < 64 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++n) {
      }
      ::close(fd);
    }
    it = pairs_.erase(it);
  }
  if (fds[first].revents & POLLIN) accept_one();
}

}  // namespace sandbox_init
