/*
 * Serves scripted HTTP replies on loopback and gives tests the socket helpers to talk to such
 * servers. A TestServer runs one thread that accepts a connection, reads its request, calls the
 * handler, records the request and sends the reply's pieces, one connection at a time. The request
 * list is shared with the test's thread under a mutex, and a condition variable wakes waiters
 * after each addition. Destruction sets the stop flag and joins the thread before the sockets
 * close.
 */
#include "testing/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "core/strings.hpp"

namespace zv_testing {

int listen_on_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, which makes bind pick a free port; getsockname then reads back which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_to_loopback(int port, bool no_delay) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  if (no_delay) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // Until here the UniqueFd closes the socket on an early return; from here the caller owns it.
  return fd.release();
}

int connect_to_unix(const std::filesystem::path& socket) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the zeroed last byte as the terminator.
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd.release();
}

ssize_t send_with_fd(int sock, std::string_view text, int fd) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  // The CMSG macros reach this buffer through a cmsghdr pointer, so it needs that type's
  // alignment. CMSG_SPACE counts the trailing padding, while CMSG_LEN below does not.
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
  // The receiver gets a descriptor of its own for the same open file, so the caller still owns fd.
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(sock, &msg, MSG_NOSIGNAL);
}

void send_all(int fd, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // send may take only part of the text, so the loop goes on from at. MSG_NOSIGNAL turns a
    // vanished peer into an error return where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::string read_until(int fd, std::string_view until) {
  std::string out;
  char buf[8192];
  for (;;) {
    // The search covers all that has come so far, so a marker split over two reads is found. An
    // empty marker would match at once, hence the guard.
    if (!until.empty() && out.find(until) != std::string::npos) return out;
    pollfd p{fd, POLLIN, 0};
    // The 10 s start again with each piece received; they do not limit the whole read.
    if (::poll(&p, 1, 10000) <= 0) return out + "<no answer within 10 s>";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string get_from_loopback(int port, std::string_view path) {
  const core::UniqueFd fd(connect_to_loopback(port));
  if (!fd) return {};
  const std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[8192];
  // The response has no length check here: it ends when the server closes the connection.
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

bool request_complete(const std::string& buf) {
  const auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = core::ascii_lower(std::string_view(buf).substr(0, end));
  std::size_t want = 0;
  if (auto cl = head.find("content-length: "); cl != std::string::npos) want = std::stoul(head.substr(cl + 16));
  // With the blank line at offset 60 and a Content-Length of 5, the request is whole at 60 + 4 + 5
  // = 69 bytes. Without that header the body counts as empty.
  return buf.size() >= end + 4 + want;
}

int accept_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept(fd, nullptr, nullptr);
}

void close_after_peer(core::UniqueFd c) {
  ::shutdown(c.get(), SHUT_WR);
  char drain[256];
  // Closing a TCP socket with unread input can send a reset, which may cost the peer the end of
  // the reply, so input is drained until the peer closes or an error comes.
  while (::recv(c.get(), drain, sizeof drain, 0) > 0) {
  }
}

TestServer::TestServer(Handler h)
    : TestServer(PieceHandler([h = std::move(h)](const std::string& request) {
        auto bytes = h(request);
        // Only nullopt holds the connection open; an empty string sends nothing and closes it.
        return bytes ? Reply{{std::move(*bytes)}, false} : Reply{{}, true};
      })) {}

TestServer::TestServer(PieceHandler h) : handler_(std::move(h)) {
  // The socket listens and port_ is set before the thread starts, so port() needs no lock and
  // early connections wait in the backlog.
  fd_.reset(listen_on_loopback(&port_));
  thread_ = std::thread([this] { loop(); });
}

TestServer::~TestServer() {
  stop_ = true;
  // The loop sees the flag after its accept wait of at most 20 ms, or once the connection in hand
  // is finished, so a handler that never returns would block here.
  thread_.join();
  // The connections held in silence and the listening socket close with their owners.
}

std::vector<std::string> TestServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool TestServer::wait_requests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void TestServer::loop() {
  while (!stop_) {
    core::UniqueFd conn(accept_within(fd_.get(), 20));
    if (!conn) continue;
    const int c = conn.get();
    std::string req = read_whole_request([c](char* b, std::size_t n) { return ::recv(c, b, n, 0); });
    // The handler runs without the lock, so it may call requests(), which does not yet list the
    // current one. Once wait_requests sees a request, its handler has returned, but the reply may
    // still be on its way.
    auto reply = handler_(req);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();
    for (const auto& piece : reply.pieces) ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (reply.hold) {
      // Moving the descriptor into held_ keeps it from closing at the end of this pass.
      held_.push_back(std::move(conn));
      continue;
    }
    close_after_peer(std::move(conn));
  }
}

std::string http_reply(int status, const std::string& body, const std::string& extra_headers) {
  // Each line in extra_headers must bring its own \r\n, because the blank line that ends the head
  // follows directly.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

TestServer::Reply json_reply(int status, const std::string& body) {
  return TestServer::Reply{{http_reply(status, body, "Content-Type: application/json\r\n")}};
}

std::vector<std::string> header_lines(const std::string& request, std::string_view name) {
  std::vector<std::string> out;
  // Cutting at the blank line keeps body text that looks like a header out of the result.
  for (const auto& line : core::split(request.substr(0, request.find("\r\n\r\n")), "\r\n")) {
    // The colon makes the name match whole: "Accept" does not find "Accept-Encoding: gzip".
    if (core::starts_with_ci(line, std::string(name) + ":")) out.push_back(line);
  }
  return out;
}

}  // namespace zv_testing
