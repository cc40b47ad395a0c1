#pragma once
// The DingTalk connector: the Stream loop (gateway open, WebSocket, pings, frames and their
// acknowledgements, reconnects with a growing delay), replies through each message's session
// webhook, and the onboarding handshake check.

#include "connectors/dingtalk_api.hpp"
#include "relay/connection.hpp"
#include "relay/connector.hpp"

namespace connectors {

class DingtalkConnector final : public relay::Connector {
 public:
  // Tests make the keep-alive short; by default it is the platform's.
  explicit DingtalkConnector(relay::KeepAlive keep_alive = {}) : keep_alive_(keep_alive) {}
  std::unique_ptr<relay::Link> make_link(const relay::RelayRunContext& ctx) override;
  // The session webhook takes no id of a reply: a reply sent again is a second message.
  core::Status send_reply(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& to, const std::string& text,
                          const std::string& send_id) override;
  core::Result<relay::OnboardProof> prove_credentials(const relay::PlatformRow& platform, const std::string& base_url,
                                                      const std::string& app_id, const std::string& secret) override;
  core::Result<relay::QrCode> qr_login_start(const std::string& base_url) override;
  core::Result<relay::QrLogin> qr_login_confirm(const std::string& base_url, const std::string& ticket) override;

 private:
  relay::KeepAlive keep_alive_;
};

// The handshake check of onboarding: the endpoint without its query, the last segment of its path
// and its service_id.
core::Result<relay::OnboardProof> check_dingtalk_stream_handshake(const std::string& endpoint, const std::string& ticket,
                                                                  const std::string& base_url);

}  // namespace connectors
