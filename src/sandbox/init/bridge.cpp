#include "sandbox/init/bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace sandbox_init {

namespace {

// What the proxy takes as a hand-over, with the listener attached (net::kListenerHandOver in
// net/forward_proxy.hpp, a module this program does not link).
constexpr std::string_view kListenerHandOver = "LISTENER\r\n\r\n";

int listen_on(int port) {
  if (port <= 0 || port > 65535) return -1;
  // Non-blocking mode belongs to the open socket itself, so it goes along with the descriptor to
  // the receiver.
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

// The connection to the proxy's socket through which `listener` went to it, or -1.
int hand_over(const std::string& path, int listener) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  int r;
  while ((r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  // On a stream socket a descriptor needs at least one byte of ordinary data to travel with; this
  // text supplies it.
  iovec iov{const_cast<char*>(kListenerHandOver.data()), kListenerHandOver.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
  ssize_t sent;
  while ((sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  // A short send counts as failure too, since the text must go out whole.
  if (sent != static_cast<ssize_t>(kListenerHandOver.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Bridge::Bridge(std::string socket_path, int port) {
  const int listener = listen_on(port);
  if (listener < 0) return;
  control_ = hand_over(socket_path, listener);
  ::close(listener);  // the proxy's now, or no one's
}

Bridge::~Bridge() { close_listener(); }

// Resetting to -1 lets the destructor run after an explicit call without closing a reused
// descriptor number.
void Bridge::close_listener() {
  if (control_ >= 0) ::close(control_);
  control_ = -1;
}

}  // namespace sandbox_init
