#pragma once
// What the two WebSocket links (Feishu's long connection, DingTalk's Stream) share on top of the
// connection core: the run's context, the keep-alive, the back-off policy and the socket with its
// pump (the four members); the socket opened to a checked peer, each data message read through
// the pump and handed to the platform, and the close at a stop without waiting on the peer. A
// platform says how it finds its endpoint, how it pings and what a message means. A link is used
// by its relay's link thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "net/websocket.hpp"
#include "relay/connection.hpp"
#include "relay/connector.hpp"

namespace connectors {

// The platform's WebSocket at `url`, its address checked as a peer of `base_url` first (`peer`
// names it in a refusal: "{peer}地址不安全: …"); a failure is "{handshake_failed}: {why}", any
// address in it without its query.
core::Result<std::unique_ptr<net::WebSocket>> connect_platform_ws(const std::string& url, std::string_view base_url,
                                                                  std::string_view peer, std::string_view handshake_failed,
                                                                  const core::CancelToken& cancel = {});

class WsLink : public relay::Link {
 public:
  // The next data message, as the platform reads it; the pump's step when the connection ends.
  relay::LinkStep next(relay::RelayHost& host) final;
  void close(bool stopping) final { ws_.close(stopping); }
  const relay::BackoffPolicy& backoff() const final { return policy_; }
  relay::LinkKind kind() const final { return relay::LinkKind::WebSocket; }

 protected:
  WsLink(const relay::RelayRunContext& ctx, relay::KeepAlive keep_alive) : ctx_(ctx), keep_alive_(keep_alive) {}

  // The socket opened as connect_platform_ws opens it (with the run's base and stop) and read
  // through a pump with `texts`, which sends `ping` every `period` (asked before each one) and
  // takes a peer silent for the keep-alive's timeout for gone.
  core::Status open_socket(relay::RelayHost& host, const std::string& url, std::string_view peer,
                           std::string_view handshake_failed, relay::WsPump::Texts texts,
                           std::function<core::Status()> ping, std::function<std::chrono::milliseconds()> period);
  virtual relay::LinkStep take(relay::RelayHost& host, const net::WsMessage& message) = 0;

  const relay::RelayRunContext& ctx_;
  relay::KeepAlive keep_alive_;
  relay::BackoffPolicy policy_;
  relay::WsSession ws_;
};

}  // namespace connectors
