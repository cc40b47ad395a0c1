#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the tests: each connection's request is read whole and
// handed to a handler that returns the raw response bytes (or nothing: the connection is then
// held open in silence until the server stops), or the response as pieces sent one after another.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/strings.hpp"

namespace net::testing {

// A listening TCP socket on 127.0.0.1 with a port of the system's choosing (written to *port).
inline int listen_on_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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

// True once buf holds a whole request: the head and as many body bytes as its Content-Length.
inline bool request_complete(const std::string& buf) {
  const auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = buf.substr(0, end);
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::size_t want = 0;
  if (auto cl = head.find("content-length: "); cl != std::string::npos) want = std::stoul(head.substr(cl + 16));
  return buf.size() >= end + 4 + want;
}

// The next connection on a listening socket, or -1 when none came within ms milliseconds (so a
// server loop can look at its stop flag).
inline int accept_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept(fd, nullptr, nullptr);
}

// Ends our side of a connection and closes it once the peer has read everything and hung up.
inline void close_after_peer(int c) {
  ::shutdown(c, SHUT_WR);
  char drain[256];
  while (::recv(c, drain, sizeof drain, 0) > 0) {
  }
  ::close(c);
}

// Reads one request whole (or what came before the peer stopped) with read_some(buf, size).
template <class ReadSome>
std::string read_whole_request(ReadSome read_some) {
  std::string buf;
  char tmp[8192];
  while (!request_complete(buf)) {
    const long n = read_some(tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return buf;
}

class TestServer {
 public:
  struct Reply {
    std::vector<std::string> pieces;
    bool hold = false;  // after the pieces, keep the connection open in silence
  };
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;
  using PieceHandler = std::function<Reply(const std::string& request)>;

  explicit TestServer(Handler h)
      : TestServer(PieceHandler([h = std::move(h)](const std::string& request) {
          auto bytes = h(request);
          return bytes ? Reply{{std::move(*bytes)}, false} : Reply{{}, true};
        })) {}
  explicit TestServer(PieceHandler h) : handler_(std::move(h)) {
    fd_ = listen_on_loopback(&port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Requests seen so far, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks until n requests have arrived.
  void wait_requests(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }

 private:
  void loop() {
    while (!stop_) {
      const int c = accept_within(fd_, 20);
      if (c < 0) continue;
      std::string req = read_whole_request([c](char* b, std::size_t n) { return ::recv(c, b, n, 0); });
      auto reply = handler_(req);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      for (const auto& piece : reply.pieces) ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (reply.hold) {
        held_.push_back(c);
        continue;
      }
      close_after_peer(c);
    }
  }

  PieceHandler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
};

inline std::string http_reply(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

inline const std::string kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";

inline std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// The request's header lines of that name (any case), as sent.
inline std::vector<std::string> header_lines(const std::string& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& line : core::split(request.substr(0, request.find("\r\n\r\n")), "\r\n")) {
    if (core::starts_with_ci(line, std::string(name) + ":")) out.push_back(line);
  }
  return out;
}

}  // namespace net::testing
