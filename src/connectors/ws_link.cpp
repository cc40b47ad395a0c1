/*
 * Opens a platform's WebSocket and passes its messages to the derived link. open_socket connects
 * through connect_platform_ws and builds the pump; next reads from that pump and gives each
 * message to the platform's take.
 */
#include "connectors/ws_link.hpp"

#include <variant>

#include "connectors/peer.hpp"
#include "relay/text.hpp"

namespace connectors {

core::Result<std::unique_ptr<net::WebSocket>> connect_platform_ws(const std::string& url, std::string_view base_url,
                                                                  std::string_view peer, std::string_view handshake_failed,
                                                                  const core::CancelToken& cancel) {
  if (auto bad = check_peer_url(url, "wss", base_url, peer); !bad) return core::with_context(bad.error(), "{}: {}", handshake_failed);
  auto ws = net::WebSocket::connect(url, ws_options_for(base_url), cancel);
  // The connect error can quote the url, so its addresses are redacted before the text is passed
  // on.
  if (!ws) return core::with_context(relay::redact_urls(ws.error()), "{}: {}", handshake_failed);
  return ws;
}

core::Status WsLink::open_socket(relay::RelayHost& host, const std::string& url, std::string_view peer,
                                 std::string_view handshake_failed, relay::WsPump::Texts texts,
                                 std::function<core::Status()> ping, std::function<std::chrono::milliseconds()> period) {
  ZV_TRY(ws, connect_platform_ws(url, ctx_.base_url, peer, handshake_failed, host.cancel()));
  ws_.ws = std::move(*ws);
  // The pump is built on *ws_.ws, so the socket has to be in place first.
  ws_.pump.emplace(*ws_.ws, std::move(texts), std::move(ping), std::move(period), keep_alive_.timeout);
  return {};
}

// Call only after open_socket has succeeded, since that is what fills the pump.
relay::LinkStep WsLink::next(relay::RelayHost& host) {
  auto read = ws_.pump->read(host.cancel());
  if (auto* step = std::get_if<relay::LinkStep>(&read)) return *step;
  return take(host, std::get<net::WsMessage>(read));
}

}  // namespace connectors
