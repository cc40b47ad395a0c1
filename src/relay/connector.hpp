#pragma once
// What a messaging platform gives the relay: its link (the connection the relay runs, which
// hands over each incoming message), sending one reply, fetching an image again, proving
// credentials at onboarding, and the QR-code login. One connector is registered per platform
// row; a platform without one answers a clear error. Meant for the connectors.
//
// Safe for concurrent access from any thread: the registered connectors are kept under one mutex.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "relay/platform.hpp"
#include "relay/sender_policy.hpp"

namespace relay {

class Link;

struct RemoteIncomingMessage {
  std::string event_id;
  std::string message_id;
  std::string chat_id;
  std::string message_type = "text";
  std::string text;
  std::string sender_id;  // the platform's user id of who wrote it
  // Where the reply goes besides the message id: DingTalk's session webhook, WeChat's context
  // token. Opaque to the relay.
  std::string reply_target;
  // Images as the link fetched them: the bytes, or the error of the download; and the
  // connector's reference to fetch it again (kept encrypted with the message until it is answered).
  struct Image {
    std::optional<std::string> bytes;
    std::optional<std::string> error;
    std::string ref;
  };
  std::vector<Image> images;
  std::optional<std::chrono::system_clock::time_point> created_at;  // as the platform says
};

// The values a relay run was started with.
struct RelayRunContext {
  std::string registry_key;  // role id, or "__legacy__"
  Platform platform = Platform::Feishu;
  std::string app_id;  // or the WeChat bot id
  std::string secret;  // decrypted; only in memory
  std::string base_url;
  std::string relay_mode;  // effective: "chat" or "agent"
  std::optional<std::string> character_id;
  std::optional<std::string> workspace_dir;
  SenderPolicy senders;
  std::chrono::system_clock::time_point started_at;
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
  // The connection a run of this platform runs on (of the kind its row gives).
  virtual std::unique_ptr<Link> make_link(const RelayRunContext& ctx) = 0;
  // A new id for one reply, under which the platform tells a reply sent again from a new one;
  // empty where the platform has none to give (the reply goes out without it).
  virtual std::string new_send_id() { return {}; }
  // `send_id` is the reply's id from new_send_id (the same for every time it is sent).
  virtual core::Status send_reply(const RelayRunContext& ctx, const RemoteIncomingMessage& to, const std::string& text,
                                  const std::string& send_id) = 0;
  // An image of a message taken in before, fetched again by its ref (a message answered by a
  // later start than the one that took it).
  virtual core::Result<std::string> fetch_image(const RelayRunContext& ctx, const std::string& ref);
  virtual core::Result<OnboardProof> prove_credentials(const PlatformRow& platform, const std::string& base_url,
                                                       const std::string& app_id, const std::string& secret) = 0;
  virtual core::Result<QrCode> qr_login_start(const std::string& base_url) = 0;
  virtual core::Result<QrLogin> qr_login_confirm(const std::string& base_url, const std::string& ticket) = 0;
  // A relay turn answering `first`'s chat starts under `turn_id` (the chat turn's request id), and
  // has ended, whatever its outcome. Tools acting in that chat find it by the id meanwhile.
  virtual void turn_started(const RelayRunContext&, const RemoteIncomingMessage& /*first*/,
                            const std::string& /*turn_id*/) {}
  virtual void turn_ended(const std::string& /*turn_id*/) {}
};

void register_connector(Platform platform, std::shared_ptr<Connector> connector);
std::shared_ptr<Connector> find_connector(Platform platform);
std::string unregistered_platform_text(Platform platform);  // "尚未支持{}平台连接"

}  // namespace relay
