/*
 * Runs a Feishu long connection as a relay link and sends replies over HTTPS. Opening a link asks
 * the platform for a WebSocket address, applies the settings that come with it and connects; each
 * binary message is then decoded, joined with its other parts, delivered to the host and
 * acknowledged on the same socket. Opening again does not reset the settings, so retry waits and
 * ping period follow what the server last sent. Credentials are proved with the same endpoint
 * request plus a handshake.
 */
#include "connectors/feishu.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "connectors/feishu_frame.hpp"
#include "connectors/peer.hpp"
#include "connectors/ws_link.hpp"
#include "core/clock.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "relay/connection.hpp"

namespace connectors {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWsPeer = "飞书 WebSocket ";
constexpr std::string_view kWsHandshakeFailed = "WebSocket 握手失败";

void log_config(relay::RelayHost& host, const FeishuClientSettings& s) {
  host.log("system", fmt::format("已同步飞书连接配置（心跳 {}s，重连间隔 {}s）", s.ping_interval, s.reconnect_interval),
           "config_updated");
}

// The long connection as a link: the endpoint asked, then the WebSocket; the server's settings
// (from the endpoint and each pong) set the ping period, the retry waits and their limit.
class FeishuLink final : public WsLink {
 public:
  FeishuLink(const relay::RelayRunContext& ctx, relay::KeepAlive keep_alive) : WsLink(ctx, keep_alive) {
    // Evaluated when the policy asks, not here, so settings from a later pong shape the next wait.
    policy_.delay = [this](std::uint32_t failures) {
      return feishu_reconnect_jitter(settings_.reconnect_interval, settings_.reconnect_nonce, failures);
    };
    // No limit until the server has sent settings, and none for a count of -1, the form
    // apply_feishu_client_config gives every negative count.
    policy_.limit = [this]() -> std::optional<std::uint32_t> {
      if (!settings_.server_config_received || settings_.reconnect_count < 0) return std::nullopt;
      return static_cast<std::uint32_t>(settings_.reconnect_count);
    };
    policy_.limit_text = "飞书重连次数已达到服务端上限，已停止重连";
  }

  core::Result<std::string> open(relay::RelayHost& host) override {
    ZV_TRY(endpoint, fetch_feishu_ws_endpoint(ctx_.base_url, ctx_.app_id, ctx_.secret, host.cancel()));
    if (endpoint->client_config && apply_feishu_client_config(settings_, *endpoint->client_config)) log_config(host, settings_);
    // The pings name the service of the address; the first goes out with the first read.
    service_ = feishu_service_id(endpoint->ws_url);
    ZV_CHECK(open_socket(
        host, endpoint->ws_url, kWsPeer, kWsHandshakeFailed, {"WebSocket 连接已关闭", "WebSocket 接收失败", "WebSocket 心跳超时"},
        [this] { return ws_.ws->send_binary(encode_ws_frame(make_ping_frame(service_))); },
        [this] {
          // A positive period passed to the constructor wins over the server's; otherwise the
          // server's seconds apply, read anew on each call.
          if (keep_alive_.period.count() > 0) return keep_alive_.period;
          return std::chrono::milliseconds(std::chrono::seconds(std::max<std::int64_t>(settings_.ping_interval, 1)));
        }));
    // Parts gathered on the former socket are dropped, so they can't mix with the new one's.
    reassembly_ = FrameReassemblyStore{};
    return std::string("已建立飞书长连接");
  }

 private:
  relay::LinkStep take(relay::RelayHost& host, const net::WsMessage& msg) override {
    if (msg.kind != net::WsMessage::Kind::Binary) return relay::LinkStep::handled();
    auto frame = decode_ws_frame(msg.data);
    if (!frame) return relay::LinkStep::lost(fmt::format("解析飞书帧失败: {}", frame.error().message));
    const std::string type = frame_type(*frame);
    // Method 0 is a control frame, of which just a pong with a payload matters here; method 1
    // carries data and goes on to reassembly.
    if (frame->method == 0) {
      if (type != "pong" || frame->payload.empty()) return relay::LinkStep::handled();
      auto config = read_feishu_client_config(frame->payload);
      if (config && apply_feishu_client_config(settings_, *config)) {
        // Reached just when a value changed. A pong that repeats the settings sends no ping, so
        // ping and pong can't chase each other without end.
        ws_.pump->ping_now();
        log_config(host, settings_);
      }
      return relay::LinkStep::handled();
    }
    if (frame->method != 1) return relay::LinkStep::handled();
    if (!type.empty() && type != "event") {
      auto raw = find_frame_header(frame->headers, "type");
      host.ignored(fmt::format("收到非事件帧 type={}，已忽略", core::trim(raw.value_or(""))));
      return relay::LinkStep::handled();
    }
    auto part = reassembly_.add(*frame, core::clock().steady());
    if (part.outcome == FrameReassemblyStore::Outcome::TooManyParts) {
      host.ignored(fmt::format("飞书事件分片数过多（sum={}），已忽略", read_frame_header_int(frame->headers, "sum", 1)));
      return relay::LinkStep::handled();
    }
    // A part that does not complete its event gets no acknowledgement; the one sent below answers
    // the frame that completed it.
    if (part.outcome != FrameReassemblyStore::Outcome::Complete) return relay::LinkStep::handled();
    const auto started = Clock::now();
    auto event = parse_feishu_message_event(part.payload);
    // An event that can't be parsed is answered with 500, an ignored one with 200 like a delivered
    // one.
    int code = 200;
    if (!event) {
      host.error(event.error().message);
      code = 500;
    } else if (!*event) {
      host.ignored("收到非用户消息事件，已忽略");
    } else if (!host.deliver_one(std::move(**event))) {
      return relay::LinkStep::cancelled();  // the relay is gone: unacknowledged, the platform pushes it again
    }
    // The time reported in the acknowledgement covers parsing and delivery, not the wait for
    // earlier parts.
    const auto biz_rt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (auto s = ws_.ws->send_binary(encode_ws_frame(make_ack_frame(*frame, code, biz_rt))); !s)
      return relay::LinkStep::lost(fmt::format("发送事件 ACK 失败: {}", relay::ws_error_text(s.error())));
    return relay::LinkStep::handled();
  }

  FeishuClientSettings settings_;
  std::int32_t service_ = 0;
  FrameReassemblyStore reassembly_;
};

}  // namespace

std::unique_ptr<relay::Link> FeishuConnector::make_link(const relay::RelayRunContext& ctx) {
  return std::make_unique<FeishuLink>(ctx, keep_alive_);
}

core::Status FeishuConnector::send_reply(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& to,
                                         const std::string& text, const std::string&) {
  std::shared_ptr<FeishuTokenCache> cache;
  {
    // The lock covers the lookup alone, so a slow reply of one relay does not hold up the others;
    // the shared pointer keeps the cache alive after the lock is released. The app id in the key
    // gives a relay with a new app its own token.
    std::lock_guard lock(mu_);
    auto& c = caches_[ctx.registry_key + "\n" + ctx.app_id];
    if (!c) c = std::make_shared<FeishuTokenCache>();
    cache = c;
  }
  auto r = send_feishu_reply(ctx, *cache, to.message_id, text);
  if (!r) return std::unexpected(core::redact_secrets(r.error(), {ctx.secret}));
  return r;
}

core::Result<relay::OnboardProof> check_feishu_ws_handshake(const std::string& ws_url, const std::string& base_url) {
  relay::OnboardProof proof;
  auto u = net::parse_url(ws_url);
  if (u) {
    // The proof keeps the address without query and fragment; the ids are read from the full
    // ws_url, which the handshake also uses.
    u->query.reset();
    u->fragment.reset();
    proof.endpoint_url = u->serialize();
  }
  proof.connection_id = query_value(ws_url, "device_id");
  proof.service_id = query_value(ws_url, "service_id");
  ZV_TRY(ws, connect_platform_ws(ws_url, base_url, kWsPeer, kWsHandshakeFailed));
  (*ws)->close(2s);
  return proof;
}

core::Result<relay::OnboardProof> FeishuConnector::prove_credentials(const relay::PlatformRow&, const std::string& base_url,
                                                                     const std::string& app_id, const std::string& secret) {
  ZV_TRY(endpoint, fetch_feishu_ws_endpoint(base_url, app_id, secret));
  return check_feishu_ws_handshake(endpoint->ws_url, base_url);
}

core::Result<relay::QrCode> FeishuConnector::qr_login_start(const std::string&) {
  return core::fail("飞书不支持扫码登录");
}

core::Result<relay::QrLogin> FeishuConnector::qr_login_confirm(const std::string&, const std::string&) {
  return core::fail("飞书不支持扫码登录");
}

}  // namespace connectors
