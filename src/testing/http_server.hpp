#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the tests: each connection's request is read whole and
// handed to a handler that returns the raw response bytes (or nothing: the connection is then
// held open in silence until the server stops), or the response as pieces sent one after another.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "testing/wait.hpp"

namespace zv_testing {

// A listening TCP socket on 127.0.0.1 with a port of the system's choosing (written to *port).
int listen_on_loopback(int* port);
// A connection to 127.0.0.1:port (with TCP_NODELAY when asked), or -1 when nothing listens there.
int connect_to_loopback(int port, bool no_delay = false);
// A connection to the Unix socket at `socket`, or -1 when nothing listens there.
int connect_to_unix(const std::filesystem::path& socket);
// Sends `text` with the descriptor `fd` attached (SCM_RIGHTS) on the connected Unix socket `sock`:
// what sendmsg gave, the bytes sent or -1.
ssize_t send_with_fd(int sock, std::string_view text, int fd);
// Sends the whole text, or as much as the peer takes before it goes away.
void send_all(int fd, std::string_view text);
// What the peer sends until it ends, or until `until` shows up in it; a silence of 10 s ends it
// too, with "<no answer within 10 s>" appended.
std::string read_until(int fd, std::string_view until = {});
// GET path from 127.0.0.1:port on a connection of its own (Connection: close): the whole raw
// response, empty when nothing answered.
std::string get_from_loopback(int port, std::string_view path);
// True once buf holds a whole request: the head and as many body bytes as its Content-Length.
bool request_complete(const std::string& buf);
// The next connection on a listening socket, or -1 when none came within ms milliseconds (so a
// server loop can look at its stop flag).
int accept_within(int fd, int ms);
// Ends our side of a connection and closes it once the peer has read everything and hung up.
void close_after_peer(core::UniqueFd c);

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

  explicit TestServer(Handler h);
  explicit TestServer(PieceHandler h);
  ~TestServer();
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Requests seen so far, in arrival order.
  std::vector<std::string> requests();
  // Blocks until n requests have arrived; false when they did not within the limit.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = kWaitLimit);

 private:
  void loop();

  PieceHandler handler_;
  core::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<core::UniqueFd> held_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
};

std::string http_reply(int status, const std::string& body, const std::string& extra_headers = "");
// http_reply of a JSON body, as a TestServer answer of one piece.
TestServer::Reply json_reply(int status, const std::string& body);

inline const std::string kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";

inline std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// The request's header lines of that name (any case), as sent.
std::vector<std::string> header_lines(const std::string& request, std::string_view name);

}  // namespace zv_testing
