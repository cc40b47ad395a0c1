#pragma once
// The Feishu connector: the long connection loop (endpoint, WebSocket, pings, events and their
// acknowledgements, reconnects by the server's settings), replies with a tenant token cached per
// relay, and the onboarding handshake check.
//
// A connection's loop runs on its relay's thread; the tenant token cache is shared under a mutex
// and safe from any thread.

#include <map>
#include <memory>
#include <mutex>

#include "connectors/feishu_api.hpp"
#include "relay/connection.hpp"
#include "relay/connector.hpp"

namespace connectors {

class FeishuConnector final : public relay::Connector {
 public:
  // Tests make the keep-alive short; by default it is the platform's.
  explicit FeishuConnector(relay::KeepAlive keep_alive = {}) : keep_alive_(keep_alive) {}
  std::unique_ptr<relay::Link> make_link(const relay::RelayRunContext& ctx) override;
  // The reply's request uuid comes from the message and the text: the same reply is the same uuid.
  core::Status send_reply(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& to, const std::string& text,
                          const std::string& send_id) override;
  core::Result<relay::OnboardProof> prove_credentials(const relay::PlatformRow& platform, const std::string& base_url,
                                                      const std::string& app_id, const std::string& secret) override;
  core::Result<relay::QrCode> qr_login_start(const std::string& base_url) override;
  core::Result<relay::QrLogin> qr_login_confirm(const std::string& base_url, const std::string& ticket) override;

 private:
  relay::KeepAlive keep_alive_;
  std::mutex mu_;
  // One cache per running relay; the pipeline sends one reply at a time per relay.
  std::map<std::string, std::shared_ptr<FeishuTokenCache>> caches_;
};

// The handshake check of onboarding: connection id (device_id) and service id of the URL.
core::Result<relay::OnboardProof> check_feishu_ws_handshake(const std::string& ws_url, const std::string& base_url);

}  // namespace connectors
