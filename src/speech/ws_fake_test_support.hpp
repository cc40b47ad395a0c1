#pragma once
// A WebSocket server of our own on 127.0.0.1 for the tests, written from RFC 6455 without the
// client's library: each connection's handshake request is recorded, then a script answers it
// (a status other than 101, silence, or a 101 followed by frames and an optional close).

#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "testing/http_server.hpp"

namespace speech_test {

struct WsFrame {
  bool binary = false;
  std::string data;
};

struct WsScript {
  int status = 101;            // another value answers the handshake with that status and closes
  bool silent = false;         // accept the TCP connection and never answer
  bool read_first = true;      // after the 101, wait for one message of the client before the frames
  std::vector<WsFrame> frames;
  bool close_frame = true;     // end with a close frame (false: just drop the connection)
};

class FakeWsServer {
 public:
  explicit FakeWsServer(WsScript script) : script_(std::move(script)) {
    fd_.reset(zv_testing::listen_on_loopback(&port_));
    thread_ = std::thread([this] { loop(); });
  }
  // The connections held in silence and the listening socket close with their owners.
  ~FakeWsServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path_and_query = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path_and_query;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  static std::string frame(int opcode, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
      out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
      out.push_back(126);
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xff));
    } else {
      out.push_back(127);
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    return out + payload;
  }

  static bool read_exact(int c, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(c, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  // One client message (masked, as clients send), or nothing when the connection ended.
  static bool read_message(int c, std::string& out) {
    unsigned char head[2];
    if (!read_exact(c, reinterpret_cast<char*>(head), 2)) return false;
    std::uint64_t len = head[1] & 0x7f;
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      const int k = len == 126 ? 2 : 8;
      if (!read_exact(c, reinterpret_cast<char*>(ext), static_cast<std::size_t>(k))) return false;
      len = 0;
      for (int i = 0; i < k; ++i) len = (len << 8) | ext[i];
    }
    char mask[4] = {0, 0, 0, 0};
    if ((head[1] & 0x80) && !read_exact(c, mask, 4)) return false;
    out.assign(static_cast<std::size_t>(len), '\0');
    if (len && !read_exact(c, out.data(), static_cast<std::size_t>(len))) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[i % 4]);
    return true;
  }

  void serve(core::UniqueFd conn) {
    const int c = conn.get();
    std::string request = zv_testing::read_whole_request([c](char* b, std::size_t n) { return ::recv(c, b, n, 0); });
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (script_.silent) {
      held_.push_back(std::move(conn));
      return;
    }
    if (script_.status != 101) {
      const std::string reply = "HTTP/1.1 " + std::to_string(script_.status) +
                                " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      zv_testing::close_after_peer(std::move(conn));
      return;
    }
    std::string key;
    for (const auto& line : zv_testing::header_lines(request, "Sec-WebSocket-Key"))
      key = std::string(core::trim(line.substr(line.find(':') + 1)));
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    const std::string accept = core::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (script_.read_first) {
      std::string msg;
      if (read_message(c, msg)) {
        std::lock_guard lock(mu_);
        messages_.push_back(msg);
      }
    }
    for (const auto& f : script_.frames) {
      const std::string bytes = frame(f.binary ? 2 : 1, f.data);
      ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (script_.close_frame) {
      const std::string bytes = frame(8, std::string("\x03\xe8", 2));
      ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    zv_testing::close_after_peer(std::move(conn));
  }

  void loop() {
    while (!stop_) {
      core::UniqueFd c(zv_testing::accept_within(fd_.get(), 50));
      if (c) serve(std::move(c));
    }
  }

  WsScript script_;
  core::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<core::UniqueFd> held_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> messages_;
};

}  // namespace speech_test
