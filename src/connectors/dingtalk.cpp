/*
 * Keeps a DingTalk Stream connection for the relay and answers the frames that arrive on it.
 * Opening asks the gateway for an endpoint and ticket, joins them into one URL and connects the
 * WebSocket; a frame is then parsed, handed to the host if it is a robot message, and acknowledged
 * under its message id. The step returned for a message tells the caller whether the link goes on,
 * was lost, was cancelled or ended in order. Replies do not use this socket but the webhook that
 * came with the message, and onboarding runs the same gateway call and handshake once.
 */
#include "connectors/dingtalk.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "connectors/peer.hpp"
#include "connectors/ws_link.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "relay/connection.hpp"

namespace connectors {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPingPeriod = 90s;  // a peer silent for one period is gone
constexpr std::string_view kStreamPeer = "钉钉 Stream ";
constexpr std::string_view kStreamHandshakeFailed = "钉钉 Stream 握手失败";

// Hands a robot message to the relay; the acknowledgement code, or none when the relay is gone
// (unacknowledged, the platform pushes it again).
std::optional<std::uint32_t> handle_frame(relay::RelayHost& host, const DingtalkStreamFrame& frame) {
  // Parsing has three outcomes: an error is reported to the host and answered with 500, an empty
  // result is answered with 200 and not delivered, and a message is delivered first and then
  // answered with 200.
  auto message = parse_dingtalk_callback(frame);
  if (!message) {
    host.error(message.error().message);
    return 500;
  }
  if (*message) {
    if (!host.deliver_one(std::move(**message))) return std::nullopt;
  } else if (is_dingtalk_callback_frame(frame.type)) {
    // Only callbacks are reported as ignored, among them a robot text message with blank content;
    // system frames such as pings get their 200 silently.
    host.ignored("收到非机器人消息事件，已忽略");
  }
  return 200;
}

// The Stream connection as a link: the gateway asked for an endpoint and ticket, then the
// WebSocket; the delay grows with the failures and a disconnect request starts a new series.
class DingtalkLink final : public WsLink {
 public:
  DingtalkLink(const relay::RelayRunContext& ctx, relay::KeepAlive keep_alive) : WsLink(ctx, keep_alive) {
    policy_.delay = reconnect_backoff_delay;
    // A default-constructed KeepAlive has no period of its own, so the platform's is filled in
    // here; a positive period, as tests pass, is kept.
    if (keep_alive_.period.count() <= 0) keep_alive_.period = kPingPeriod;
  }

  core::Result<std::string> open(relay::RelayHost& host) override {
    // The host's cancel token goes into the request, so stopping the relay also ends a gateway
    // call in progress.
    ZV_TRY(opened, open_dingtalk_stream_connection(ctx_.base_url, ctx_.app_id, ctx_.secret, host.cancel()));
    ZV_TRY(url, build_dingtalk_stream_url(opened->endpoint, opened->ticket));
    // The three texts are the errors for a closed connection, a failed read and a ping time-out,
    // in that order.
    ZV_CHECK(open_socket(host, *url, kStreamPeer, kStreamHandshakeFailed,
                         {"钉钉 Stream 连接已关闭", "钉钉 Stream 接收失败", "钉钉 Stream 心跳超时"},
                         [this] { return ws_.ws->ping(); },  // the peer's pings are answered inside the reads
                         [this] { return keep_alive_.period; }));
    return std::string("已连接钉钉 Stream");
  }

 private:
  relay::LinkStep take(relay::RelayHost& host, const net::WsMessage& msg) override {
    // A binary message that is blank or not UTF-8 is skipped and the link stays up; a text message
    // with the same content goes on to the parser, whose error ends the link.
    if (msg.kind == net::WsMessage::Kind::Binary && (!core::is_valid_utf8(msg.data) || core::is_blank(msg.data)))
      return relay::LinkStep::handled();
    auto frame = read_dingtalk_stream_frame(msg.data);
    if (!frame) return relay::LinkStep::lost(frame.error().message);
    // Tested before the message id is read, so a disconnect request is not acknowledged; the
    // orderly step keeps it from counting as a fault.
    if (is_dingtalk_disconnect_frame(*frame)) {
      host.log("system", "收到钉钉 disconnect 指令，准备重连", "disconnected");
      return relay::LinkStep{relay::LinkStep::Kind::Orderly, {}};
    }
    // Without an id no acknowledgement can be addressed, so the frame is passed over before its
    // content is looked at.
    auto id = dingtalk_frame_message_id(*frame);
    if (!id) return relay::LinkStep::handled();
    // Depends on the frame alone: a 500 acknowledgement carries the same reply data as a 200.
    const std::string reply = dingtalk_frame_reply(*frame);
    const auto handled = handle_frame(host, *frame);
    if (!handled) return relay::LinkStep::cancelled();
    const std::uint32_t code = *handled;
    const auto ack = build_dingtalk_ack_frame(*id, code, code == 200 ? "OK" : "Internal Server Error", reply);
    // The host may already hold the message at this point; a failed send ends the link, not the
    // delivery.
    if (auto s = ws_.ws->send_text(ack); !s)
      return relay::LinkStep::lost(fmt::format("发送钉钉 ACK 失败: {}", relay::ws_error_text(s.error())));
    return relay::LinkStep::handled();
  }
};

}  // namespace

std::unique_ptr<relay::Link> DingtalkConnector::make_link(const relay::RelayRunContext& ctx) {
  return std::make_unique<DingtalkLink>(ctx, keep_alive_);
}

core::Status DingtalkConnector::send_reply(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& to,
                                           const std::string& text, const std::string&) {
  // The webhook stored in the message's reply target is all the address a reply needs, so app id
  // and secret are not used.
  return send_dingtalk_reply_with_retry(ctx.base_url, to.reply_target, text);
}

core::Result<relay::OnboardProof> check_dingtalk_stream_handshake(const std::string& endpoint, const std::string& ticket,
                                                                  const std::string& base_url) {
  ZV_TRY(url, build_dingtalk_stream_url(endpoint, ticket));
  auto u = net::parse_url(endpoint);
  if (!u) return core::fail("钉钉返回的 Stream endpoint 格式无效");
  relay::OnboardProof proof;
  // Built from the endpoint as the gateway gave it, not from the connection URL, so the ticket
  // added above stays out of the proof.
  proof.endpoint_url = u->serialize(false, true);
  // A path of /connect/abc gives abc; a path ending in a slash gives an empty id.
  if (u->path.starts_with('/')) proof.connection_id = u->path.substr(u->path.rfind('/') + 1);
  proof.service_id = query_value(endpoint, "service_id");
  // The proof is returned only if this handshake succeeds; the socket has no other use and is
  // closed at once.
  ZV_TRY(ws, connect_platform_ws(*url, base_url, kStreamPeer, kStreamHandshakeFailed));
  (*ws)->close(2s);
  return proof;
}

core::Result<relay::OnboardProof> DingtalkConnector::prove_credentials(const relay::PlatformRow&, const std::string& base_url,
                                                                       const std::string& app_id, const std::string& secret) {
  auto open = open_dingtalk_stream_connection(base_url, app_id, secret);
  // The error can quote the gateway's own message, so the secret is masked before the text reaches
  // the onboarding caller.
  if (!open) return std::unexpected(core::redact_secrets(open.error(), {secret}));
  return check_dingtalk_stream_handshake(open->endpoint, open->ticket, base_url);
}

core::Result<relay::QrCode> DingtalkConnector::qr_login_start(const std::string&) {
  return core::fail("钉钉不支持扫码登录");
}

core::Result<relay::QrLogin> DingtalkConnector::qr_login_confirm(const std::string&, const std::string&) {
  return core::fail("钉钉不支持扫码登录");
}

}  // namespace connectors
