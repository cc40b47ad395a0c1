#include "connectors/dingtalk.hpp"

#include <fmt/format.h>

#include <limits>

#include "connectors/peer.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "relay/log.hpp"
#include "relay/pipeline.hpp"
#include "relay/registry.hpp"
#include "relay/stores.hpp"
#include "relay/text.hpp"

namespace connectors {

namespace {

using namespace std::chrono_literals;

constexpr auto kPingPeriod = 90s;

void log_event(const relay::RelayRunContext& ctx, const std::string& dir, const std::string& text, const std::string& status) {
  relay::append_relay_log(ctx.registry_key, dir, {}, {}, {}, text, status);
}

// A platform-wide relay keeps its connection time in its section; a role's in its binding (the
// host writes that one).
void touch_legacy_section(const relay::RelayRunContext& ctx, relay::LoopHost& host) {
  if (ctx.character_id) return;
  auto store = relay::load_remote_chat_config();
  if (!store) return host.error(fmt::format("读取远程接入配置失败: {}", store.error().message));
  if (!store->dingtalk_stream) return;
  store->dingtalk_stream->last_connected_at = relay::now_rfc3339();
  if (auto s = relay::save_remote_chat_config(*store); !s) host.error(fmt::format("保存远程接入配置失败: {}", s.error().message));
}

net::WsOptions ws_options(const std::string& base_url) {
  net::WsOptions o;
  o.connect_timeout = 15s;
  o.peer_filter = peer_filter_for(base_url);
  return o;
}

// WebSocket errors can quote the URL, whose query holds the ticket.
std::string ws_text(const core::Error& e) { return relay::redact_urls(e.message); }

enum class End { Cancelled, Orderly, Failed };

// Hands a robot message to the relay; the acknowledgement code.
std::uint32_t handle_frame(const relay::RelayRunContext& ctx, relay::LoopHost& host, const DingtalkStreamFrame& frame) {
  auto message = parse_dingtalk_callback(frame);
  if (!message) {
    host.error(message.error().message);
    return 500;
  }
  if (*message) {
    host.deliver(std::move(**message));  // false: the relay is gone and the message dropped
  } else if (is_dingtalk_callback_frame(frame.type)) {
    relay::count_ignored_message(ctx.registry_key);
    log_event(ctx, "incoming", "收到非机器人消息事件，已忽略", "ignored");
  }
  return 200;
}

// One connection's frame loop; *error holds the text that ended it.
End frame_loop(const relay::RelayRunContext& ctx, relay::LoopHost& host, net::WebSocket& ws, std::string* error) {
  const auto& cancel = host.cancel();
  auto next_ping = core::clock().steady();  // the first tick fires at once
  for (;;) {
    if (cancel.cancelled()) return End::Cancelled;
    const auto now = core::clock().steady();
    if (now >= next_ping) {
      if (auto s = ws.ping(); !s) {
        *error = fmt::format("发送 Ping 失败: {}", ws_text(s.error()));
        return End::Failed;
      }
      next_ping = now + kPingPeriod;  // ticks missed while busy are skipped
    }
    const auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - core::clock().steady()), 1ms);
    auto msg = ws.read(cancel, wait);  // pings are answered inside, pongs skipped
    if (!msg) {
      if (msg.error().code == "timeout") continue;
      if (cancel.cancelled() || msg.error().code == "cancelled") return End::Cancelled;
      *error = msg.error().code == "closed" ? std::string("钉钉 Stream 连接已关闭")
                                            : fmt::format("钉钉 Stream 接收失败: {}", ws_text(msg.error()));
      return End::Failed;
    }
    if (msg->kind == net::WsMessage::Kind::Close) {
      *error = "钉钉 Stream 连接已关闭";
      return End::Failed;
    }
    if (msg->kind == net::WsMessage::Kind::Binary && (!core::is_valid_utf8(msg->data) || core::is_blank(msg->data))) continue;
    auto frame = read_dingtalk_stream_frame(msg->data);
    if (!frame) {
      *error = frame.error().message;
      return End::Failed;
    }
    if (is_dingtalk_disconnect_frame(*frame)) {
      log_event(ctx, "system", "收到钉钉 disconnect 指令，准备重连", "disconnected");
      return End::Orderly;
    }
    auto id = dingtalk_frame_message_id(*frame);
    if (!id) continue;
    const std::string reply = dingtalk_frame_reply(*frame);
    const std::uint32_t code = handle_frame(ctx, host, *frame);
    const auto ack = build_dingtalk_ack_frame(*id, code, code == 200 ? "OK" : "Internal Server Error", reply);
    if (auto s = ws.send_text(ack); !s) {
      *error = fmt::format("发送钉钉 ACK 失败: {}", ws_text(s.error()));
      return End::Failed;
    }
  }
}

}  // namespace

void DingtalkConnector::run(const relay::RelayRunContext& ctx, relay::LoopHost& host) {
  const auto& cancel = host.cancel();
  std::uint32_t counter = 0;
  auto back_off = [&] {
    if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
    relay::set_relay_reconnect_count(ctx.registry_key, counter);
    relay::relay_wait(reconnect_backoff_delay(counter), cancel);
  };
  for (;;) {
    if (cancel.cancelled()) return;
    auto open = open_dingtalk_stream_connection(ctx.base_url, ctx.app_id, ctx.secret, cancel);
    if (!open) {
      if (cancel.cancelled()) return;
      host.error(core::redact_secrets(open.error().message, {ctx.secret}));
      log_event(ctx, "system", "获取钉钉 Stream 地址失败，准备重试", "reconnecting");
      back_off();
      continue;
    }
    auto url = build_dingtalk_stream_url(open->endpoint, open->ticket);
    if (!url) {
      host.error(url.error().message);
      back_off();
      continue;
    }
    std::string error;
    End end = End::Failed;
    if (auto bad = check_peer_url(*url, "wss", ctx.base_url, "钉钉 Stream "); !bad) {
      error = fmt::format("钉钉 Stream 握手失败: {}", bad.error().message);
    } else if (auto ws = net::WebSocket::connect(*url, ws_options(ctx.base_url), cancel); !ws) {
      if (cancel.cancelled()) return;
      error = fmt::format("钉钉 Stream 握手失败: {}", ws_text(ws.error()));
    } else {
      host.connected(true, "已连接钉钉 Stream");
      touch_legacy_section(ctx, host);
      end = frame_loop(ctx, host, **ws, &error);
      (*ws)->close(end == End::Cancelled ? 200ms : 0ms);  // a stop must not wait on the peer's answer
      if (end == End::Cancelled) return;
    }
    if (end == End::Orderly) {
      counter = 0;
      relay::set_relay_reconnect_count(ctx.registry_key, counter);
    } else {
      host.error(error);
    }
    host.connected(false, "");
    log_event(ctx, "system", "连接已断开，等待重连", "disconnected");
    if (cancel.cancelled()) return;
    back_off();
  }
}

core::Status DingtalkConnector::send_reply(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& to,
                                           const std::string& text) {
  return send_dingtalk_reply_with_retry(ctx.base_url, to.reply_target, text);
}

core::Result<relay::OnboardProof> check_dingtalk_stream_handshake(const std::string& endpoint, const std::string& ticket,
                                                                  const std::string& base_url) {
  auto url = build_dingtalk_stream_url(endpoint, ticket);
  if (!url) return std::unexpected(url.error());
  auto u = net::parse_url(endpoint);
  if (!u) return core::fail("钉钉返回的 Stream endpoint 格式无效");
  relay::OnboardProof proof;
  proof.endpoint_url = u->serialize(false, true);
  if (u->path.starts_with('/')) proof.connection_id = u->path.substr(u->path.rfind('/') + 1);
  proof.service_id = query_value(endpoint, "service_id");
  if (auto bad = check_peer_url(*url, "wss", base_url, "钉钉 Stream "); !bad)
    return core::fail(fmt::format("钉钉 Stream 握手失败: {}", bad.error().message));
  auto ws = net::WebSocket::connect(*url, ws_options(base_url));
  if (!ws) return core::fail(fmt::format("钉钉 Stream 握手失败: {}", ws_text(ws.error())));
  (*ws)->close(2s);
  return proof;
}

core::Result<relay::OnboardProof> DingtalkConnector::prove_credentials(const std::string&, const std::string& base_url,
                                                                       const std::string& app_id, const std::string& secret) {
  auto open = open_dingtalk_stream_connection(base_url, app_id, secret);
  if (!open) return core::fail(core::redact_secrets(open.error().message, {secret}));
  return check_dingtalk_stream_handshake(open->endpoint, open->ticket, base_url);
}

core::Result<relay::QrCode> DingtalkConnector::qr_login_start(const std::string&) {
  return core::fail("钉钉不支持扫码登录");
}

core::Result<relay::QrLogin> DingtalkConnector::qr_login_confirm(const std::string&, const std::string&) {
  return core::fail("钉钉不支持扫码登录");
}

}  // namespace connectors
