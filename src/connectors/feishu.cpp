#include "connectors/feishu.hpp"

#include <fmt/format.h>

#include <limits>

#include "connectors/feishu_frame.hpp"
#include "connectors/peer.hpp"
#include "core/clock.hpp"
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
using Clock = std::chrono::steady_clock;

void log_event(const relay::RelayRunContext& ctx, const std::string& dir, const std::string& text, const std::string& status) {
  relay::append_relay_log(ctx.registry_key, dir, {}, {}, {}, text, status);
}

void log_config(const relay::RelayRunContext& ctx, const FeishuClientSettings& s) {
  log_event(ctx, "system", fmt::format("已同步飞书连接配置（心跳 {}s，重连间隔 {}s）", s.ping_interval, s.reconnect_interval),
            "config_updated");
}

// A platform-wide relay keeps its connection time in its section; a role's in its binding (the
// host writes that one).
void touch_legacy_section(const relay::RelayRunContext& ctx, relay::LoopHost& host) {
  if (ctx.character_id) return;
  auto store = relay::load_remote_chat_config();
  if (!store) return host.error(fmt::format("读取远程接入配置失败: {}", store.error().message));
  if (!store->feishu_websocket) return;
  store->feishu_websocket->last_connected_at = relay::now_rfc3339();
  if (auto s = relay::save_remote_chat_config(*store); !s) host.error(fmt::format("保存远程接入配置失败: {}", s.error().message));
}

net::WsOptions ws_options(const std::string& base_url, std::chrono::milliseconds connect_timeout) {
  net::WsOptions o;
  o.connect_timeout = connect_timeout;
  o.peer_filter = peer_filter_for(base_url);
  return o;
}

std::string ws_text(const core::Error& e) { return relay::redact_urls(e.message); }

enum class End { Cancelled, Failed };

// One connection's frame loop; *error holds the text that ended it.
End frame_loop(const relay::RelayRunContext& ctx, relay::LoopHost& host, net::WebSocket& ws, std::int32_t service,
               FeishuClientSettings& settings, std::string* error) {
  const auto& cancel = host.cancel();
  FrameReassemblyStore store;
  auto period = [&] { return std::chrono::seconds(std::max<std::int64_t>(settings.ping_interval, 1)); };
  auto next_ping = core::clock().steady();  // the first tick fires at once
  for (;;) {
    if (cancel.cancelled()) return End::Cancelled;
    const auto now = core::clock().steady();
    if (now >= next_ping) {
      if (auto s = ws.send_binary(encode_ws_frame(make_ping_frame(service))); !s) {
        *error = fmt::format("发送 Ping 失败: {}", ws_text(s.error()));
        return End::Failed;
      }
      next_ping = now + period();  // ticks missed while busy are skipped
    }
    const auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - core::clock().steady()), 1ms);
    auto msg = ws.read(cancel, wait);
    if (!msg) {
      if (msg.error().code == "timeout") continue;
      if (cancel.cancelled() || msg.error().code == "cancelled") return End::Cancelled;
      *error = msg.error().code == "closed" ? std::string("WebSocket 连接已关闭")
                                            : fmt::format("WebSocket 接收失败: {}", ws_text(msg.error()));
      return End::Failed;
    }
    if (msg->kind == net::WsMessage::Kind::Close) {
      *error = "WebSocket 连接已关闭";
      return End::Failed;
    }
    if (msg->kind != net::WsMessage::Kind::Binary) continue;
    auto frame = decode_ws_frame(msg->data);
    if (!frame) {
      *error = fmt::format("解析飞书帧失败: {}", frame.error().message);
      return End::Failed;
    }
    const std::string type = frame_type(*frame);
    if (frame->method == 0) {
      if (type != "pong" || frame->payload.empty()) continue;
      auto config = read_feishu_client_config(frame->payload);
      if (config && apply_feishu_client_config(settings, *config)) {
        next_ping = core::clock().steady();
        log_config(ctx, settings);
      }
      continue;
    }
    if (frame->method != 1) continue;
    if (!type.empty() && type != "event") {
      relay::count_ignored_message(ctx.registry_key);
      auto raw = find_frame_header(frame->headers, "type");
      log_event(ctx, "incoming", fmt::format("收到非事件帧 type={}，已忽略", core::trim(raw.value_or(""))), "ignored");
      continue;
    }
    auto part = store.add(*frame, core::clock().steady());
    if (part.outcome == FrameReassemblyStore::Outcome::TooManyParts) {
      relay::count_ignored_message(ctx.registry_key);
      log_event(ctx, "incoming", fmt::format("飞书事件分片数过多（sum={}），已忽略",
                                             read_frame_header_int(frame->headers, "sum", 1)), "ignored");
      continue;
    }
    if (part.outcome != FrameReassemblyStore::Outcome::Complete) continue;
    const auto started = Clock::now();
    auto event = parse_feishu_message_event(part.payload);
    int code = 200;
    if (!event) {
      host.error(event.error().message);
      code = 500;
    } else if (!*event) {
      relay::count_ignored_message(ctx.registry_key);
      log_event(ctx, "incoming", "收到非用户消息事件，已忽略", "ignored");
    } else {
      host.deliver(std::move(**event));  // false: the relay is gone and the message dropped
    }
    const auto biz_rt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (auto s = ws.send_binary(encode_ws_frame(make_ack_frame(*frame, code, biz_rt))); !s) {
      *error = fmt::format("发送事件 ACK 失败: {}", ws_text(s.error()));
      return End::Failed;
    }
  }
}

}  // namespace

void FeishuConnector::run(const relay::RelayRunContext& ctx, relay::LoopHost& host) {
  const auto& cancel = host.cancel();
  FeishuClientSettings settings;
  std::uint32_t attempts = 0;
  const std::vector<std::string> secrets{ctx.secret};
  for (;;) {
    if (cancel.cancelled()) return;
    bool connection_was_up = false;
    auto endpoint = fetch_feishu_ws_endpoint(ctx.base_url, ctx.app_id, ctx.secret, cancel);
    if (!endpoint) {
      host.error(core::redact_secrets(endpoint.error().message, secrets));
      log_event(ctx, "system", "获取飞书 WebSocket 地址失败，准备重试", "reconnecting");
    } else {
      if (endpoint->client_config && apply_feishu_client_config(settings, *endpoint->client_config)) log_config(ctx, settings);
      std::string error;
      End end = End::Failed;
      if (auto bad = check_peer_url(endpoint->ws_url, "wss", ctx.base_url, "飞书 WebSocket "); !bad) {
        error = fmt::format("WebSocket 握手失败: {}", bad.error().message);
      } else {
        const std::int32_t service = feishu_service_id(endpoint->ws_url);
        auto ws = net::WebSocket::connect(endpoint->ws_url, ws_options(ctx.base_url, 15s), cancel);
        if (!ws) {
          if (cancel.cancelled()) return;
          error = fmt::format("WebSocket 握手失败: {}", ws_text(ws.error()));
        } else {
          connection_was_up = true;
          host.connected(true, "已建立飞书长连接");
          touch_legacy_section(ctx, host);
          end = frame_loop(ctx, host, **ws, service, settings, &error);
          if (end == End::Cancelled) {
            (*ws)->close(200ms);  // a stop must not wait on the peer's answer
            return;
          }
          (*ws)->close(0ms);
        }
      }
      if (connection_was_up) attempts = 0;
      host.error(error);
      host.connected(false, "");
      log_event(ctx, "system", "连接已断开，等待重连", "disconnected");
      if (cancel.cancelled()) return;
    }
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    relay::set_relay_reconnect_count(ctx.registry_key, attempts);
    if (settings.server_config_received && settings.reconnect_count >= 0 &&
        attempts > static_cast<std::uint32_t>(settings.reconnect_count)) {
      host.error("飞书重连次数已达到服务端上限，已停止重连");
      return;
    }
    relay::relay_wait(feishu_reconnect_jitter(settings.reconnect_interval, settings.reconnect_nonce, attempts), cancel);
    if (cancel.cancelled()) return;
  }
}

core::Status FeishuConnector::send_reply(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& to,
                                         const std::string& text) {
  std::shared_ptr<FeishuTokenCache> cache;
  {
    std::lock_guard lock(mu_);
    auto& c = caches_[ctx.registry_key + "\n" + ctx.app_id];
    if (!c) c = std::make_shared<FeishuTokenCache>();
    cache = c;
  }
  auto r = send_feishu_reply(ctx, *cache, to.message_id, text);
  if (!r) return core::fail(core::redact_secrets(r.error().message, {ctx.secret}));
  return r;
}

core::Result<relay::OnboardProof> check_feishu_ws_handshake(const std::string& ws_url, const std::string& base_url) {
  if (auto bad = check_peer_url(ws_url, "wss", base_url, "飞书 WebSocket "); !bad)
    return core::fail(fmt::format("WebSocket 握手失败: {}", bad.error().message));
  relay::OnboardProof proof;
  auto u = net::parse_url(ws_url);
  if (u) {
    u->query.reset();
    u->fragment.reset();
    proof.endpoint_url = u->serialize();
  }
  proof.connection_id = query_value(ws_url, "device_id");
  proof.service_id = query_value(ws_url, "service_id");
  auto ws = net::WebSocket::connect(ws_url, ws_options(base_url, 15s));
  if (!ws) return core::fail(fmt::format("WebSocket 握手失败: {}", ws_text(ws.error())));
  (*ws)->close(2s);
  return proof;
}

core::Result<relay::OnboardProof> FeishuConnector::prove_credentials(const std::string&, const std::string& base_url,
                                                                     const std::string& app_id, const std::string& secret) {
  auto endpoint = fetch_feishu_ws_endpoint(base_url, app_id, secret);
  if (!endpoint) return std::unexpected(endpoint.error());
  return check_feishu_ws_handshake(endpoint->ws_url, base_url);
}

core::Result<relay::QrCode> FeishuConnector::qr_login_start(const std::string&) {
  return core::fail("飞书不支持扫码登录");
}

core::Result<relay::QrLogin> FeishuConnector::qr_login_confirm(const std::string&, const std::string&) {
  return core::fail("飞书不支持扫码登录");
}

}  // namespace connectors
