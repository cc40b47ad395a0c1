#pragma once
// The WeChat connector: the iLink long poll (cursor, back-off, heartbeat, images fetched from the
// CDN for the relay's OCR), replies wrapped in typing, and the QR-code login.

#include "relay/connection.hpp"
#include "relay/connector.hpp"

namespace connectors {

class WechatConnector final : public relay::Connector {
 public:
  std::unique_ptr<relay::Link> make_link(const relay::RelayRunContext& ctx) override;
  // A reply's client id, the same on every send of it (the platform drops a repeat).
  std::string new_send_id() override;
  core::Status send_reply(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& to, const std::string& text,
                          const std::string& send_id) override;
  // An image's ref is its item of the getupdates answer.
  core::Result<std::string> fetch_image(const relay::RelayRunContext& ctx, const std::string& ref) override;
  core::Result<relay::OnboardProof> prove_credentials(const relay::PlatformRow& platform, const std::string& base_url,
                                                      const std::string& app_id, const std::string& secret) override;
  core::Result<relay::QrCode> qr_login_start(const std::string& base_url) override;
  core::Result<relay::QrLogin> qr_login_confirm(const std::string& base_url, const std::string& ticket) override;
  // Publish and clear the turn's conversation for the media tools (in wechat_media.cpp).
  void turn_started(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& first,
                    const std::string& turn_id) override;
  void turn_ended(const std::string& turn_id) override;
};

}  // namespace connectors
