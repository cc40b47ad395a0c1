#pragma once
// What a messaging platform gives the relay: the connection loop (which hands over each incoming
// message), sending one reply, proving credentials at onboarding, and the QR-code login. Each
// platform registers one; a platform without one answers a clear error.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "relay/stores.hpp"

namespace relay {

struct RemoteIncomingMessage {
  std::string event_id;
  std::string message_id;
  std::string chat_id;
  std::string message_type = "text";
  std::string text;
  // No words came with the images: text is the platform's stand-in for an image, which a turn
  // replaces by what the images read.
  bool text_is_image_stand_in = false;
  std::string sender_id;  // the platform's user id of who wrote it
  // Where the reply goes besides the message id: DingTalk's session webhook, WeChat's context
  // token. Opaque to the relay.
  std::string reply_target;
  // Images as the loop fetched them: the bytes, or the error of the download.
  struct Image {
    std::optional<std::string> bytes;
    std::optional<std::string> error;
  };
  std::vector<Image> images;
  std::optional<std::chrono::system_clock::time_point> created_at;  // as the platform says
};

// The values a relay run was started with.
struct RelayRunContext {
  std::string registry_key;  // role id, or "__legacy__"
  std::string platform;      // "feishu", "dingtalk" or "wechat"
  std::string app_id;        // or the WeChat bot id
  std::string secret;        // decrypted; only in memory
  std::string base_url;
  std::string relay_mode;  // effective: "chat" or "agent"
  std::optional<std::string> character_id;
  std::optional<std::string> workspace_dir;
  SenderPolicy senders;
  std::chrono::system_clock::time_point started_at;
};

// The relay's side of a running loop.
class LoopHost {
 public:
  virtual ~LoopHost() = default;
  // Waits while the relay's queue is full; false when the relay is gone (drop the message).
  virtual bool deliver(RemoteIncomingMessage message) = 0;
  virtual void connected(bool up, const std::string& text) = 0;
  virtual void error(const std::string& text) = 0;
  virtual const core::CancelToken& cancel() const = 0;
};

struct OnboardProof {
  std::string endpoint_url;  // without its query
  std::optional<std::string> connection_id;
  std::optional<std::string> service_id;
};

struct QrCode {
  std::string qrcode_url;
  std::string qrcode_ticket;
};

struct QrLogin {
  std::string bot_token;
  std::string bot_id;
  std::string user_id;
  // The base the platform moved the bot to, checked by the connector; empty: the one asked.
  std::string base_url;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Runs until host.cancel() is cancelled or the connection gives up.
  virtual void run(const RelayRunContext& ctx, LoopHost& host) = 0;
  virtual core::Status send_reply(const RelayRunContext& ctx, const RemoteIncomingMessage& to, const std::string& text) = 0;
  virtual core::Result<OnboardProof> prove_credentials(const std::string& platform, const std::string& base_url,
                                                       const std::string& app_id, const std::string& secret) = 0;
  virtual core::Result<QrCode> qr_login_start(const std::string& base_url) = 0;
  virtual core::Result<QrLogin> qr_login_confirm(const std::string& base_url, const std::string& ticket) = 0;
  // A relay turn answering `first`'s chat starts under `turn_id` (the chat turn's request id), and
  // has ended, whatever its outcome. Tools acting in that chat find it by the id meanwhile.
  virtual void turn_started(const RelayRunContext&, const RemoteIncomingMessage& /*first*/,
                            const std::string& /*turn_id*/) {}
  virtual void turn_ended(const std::string& /*turn_id*/) {}
};

void register_connector(const std::string& platform, std::shared_ptr<Connector> connector);
std::shared_ptr<Connector> find_connector(const std::string& platform);
std::string unregistered_platform_text(const std::string& platform);  // "尚未支持{}平台连接"

}  // namespace relay
