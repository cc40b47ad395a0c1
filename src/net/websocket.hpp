#pragma once
// A blocking WebSocket client: connect with a deadline, send text or binary messages, read one
// message with a cancel token and a deadline, ping, pong, close. wss checks the certificate and the
// host name (SNI sent); the installed TLS environment's authorities (tls_env.hpp) replace the
// system's as for HTTP. WebSockets never go through the configured proxy. One socket is used by
// one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace net {

struct WsOptions {
  // Covers name resolution, TCP, TLS and the opening handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::size_t max_message = 4 * 1024 * 1024;  // a longer message ends the read with "too_large"
  Headers headers;                             // added to the handshake request (replacing ones of that name)
  std::string ca_file;                         // empty: the TLS environment's, else the system's authorities
  // Set: shown each resolved address and port before it is connected; a refused one is never
  // opened (all refused: the error code "peer_refused").
  std::function<bool(const std::string& address, int port)> peer_filter;
};

struct WsMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;  // Close: the peer's reason
};

class WebSocket {
 public:
  struct Impl;
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // ws:// or wss:// only. Error codes: "timeout" (the deadline passed), "cancelled", "url" (not a
  // WebSocket address), "handshake" (the server answered with another status than 101; *status is
  // set to it), else the transport's text.
  static core::Result<std::unique_ptr<WebSocket>> connect(std::string_view url, const WsOptions& options,
                                                          const core::CancelToken& cancel = {},
                                                          int* status = nullptr);
  int handshake_status() const;  // 101 once connected

  core::Status send_text(std::string_view text);
  core::Status send_binary(std::string_view bytes);
  // The next data message, or Close when the peer closed. Pings are answered and pongs skipped
  // inside. Error codes: "timeout" (nothing within the limit; 0 = no limit: the read stays
  // pending and the next call goes on with it, so a loop can send pings between reads),
  // "cancelled" (the connection is closed), "too_large", "closed" (the connection ended without
  // a close frame), else the transport's text.
  core::Result<WsMessage> read(const core::CancelToken& cancel = {},
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // Frames of any kind the peer sent so far, the pings and pongs read() skips included: a
  // keep-alive tells from it that the peer still speaks.
  std::uint64_t frames_heard() const;
  core::Status ping(std::string_view payload = {});
  // Sends a close frame and waits up to the limit for the peer's; the socket is closed after.
  void close(std::chrono::milliseconds wait = std::chrono::seconds(2));

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
