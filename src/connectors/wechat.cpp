#include "connectors/wechat.hpp"

#include <fmt/format.h>

#include <limits>

#include "connectors/wechat_api.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "relay/log.hpp"
#include "relay/pipeline.hpp"
#include "relay/registry.hpp"
#include "relay/stores.hpp"
#include "relay/text.hpp"

namespace connectors {

namespace {

using namespace std::chrono_literals;

void bump(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

// A platform-wide relay keeps its connection time in its section; a role's in its binding (the
// host writes that one).
void touch_legacy_section(const relay::RelayRunContext& ctx, relay::LoopHost& host) {
  if (ctx.character_id) return;
  auto store = relay::load_remote_chat_config();
  if (!store) return host.error(fmt::format("读取远程接入配置失败: {}", store.error().message));
  if (!store->wechat_ilink) return;
  store->wechat_ilink->last_connected_at = relay::now_rfc3339();
  if (auto s = relay::save_remote_chat_config(*store); !s) host.error(fmt::format("保存远程接入配置失败: {}", s.error().message));
}

// The message with its images fetched; a failed image keeps its error for the turn's text.
relay::RemoteIncomingMessage with_images(WechatConverted c, const core::CancelToken& cancel) {
  for (const auto& item : c.images) {
    relay::RemoteIncomingMessage::Image img;
    auto bytes = download_wechat_image(item, cancel);
    if (bytes)
      img.bytes = std::move(*bytes);
    else
      img.error = bytes.error().message;
    c.message.images.push_back(std::move(img));
  }
  return std::move(c.message);
}

struct PollState {
  std::string cursor;
  std::uint32_t failures = 0;
  std::uint32_t streak = 0;
  std::uint32_t total = 0;
  bool up = false;
};

}  // namespace

void WechatConnector::run(const relay::RelayRunContext& ctx, relay::LoopHost& host) {
  const auto& cancel = host.cancel();
  const std::vector<std::string> secrets{ctx.secret};
  PollState st;
  auto fail_cycle = [&](const std::string& text) {
    st.streak = 0;
    if (st.up) {
      st.up = false;
      host.connected(false, "");
    }
    host.error(core::redact_secrets(text, secrets));
    bump(st.failures);
    relay::set_relay_reconnect_count(ctx.registry_key, st.failures);
    relay::relay_wait(wechat_backoff_delay(st.failures) + 500ms, cancel);
  };
  while (!cancel.cancelled()) {
    auto resp = wechat_get_updates(ctx.base_url, ctx.secret, st.cursor, cancel);
    if (cancel.cancelled()) break;
    if (!resp) {
      if (resp.error().code == "timeout") {  // the server held the poll and had nothing
        bump(st.streak);
        bump(st.total);
        continue;
      }
      if (resp.error().code == "session_expired") {
        host.error("微信会话已过期，需要重新扫码登录");
        host.connected(false, "");
        break;
      }
      fail_cycle(resp.error().message);
      continue;
    }
    bump(st.streak);
    bump(st.total);
    if (!st.up) {
      st.up = true;
      host.connected(true, "微信 iLink 长轮询已启动");
      touch_legacy_section(ctx, host);
    }
    if (st.streak >= 3 && st.failures != 0) {
      st.failures = 0;
      relay::set_relay_reconnect_count(ctx.registry_key, 0);
    }
    if (st.total % 50 == 0)
      relay::append_relay_log(ctx.registry_key, "system", {}, {}, {},
                              fmt::format("微信长轮询运行正常（累计 {} 次成功轮询）", st.total), "heartbeat");
    if (resp->get_updates_buf && !resp->get_updates_buf->empty()) st.cursor = *resp->get_updates_buf;
    for (const auto& m : resp->msgs.value_or(std::vector<WechatIncomingMessage>{})) {
      if (cancel.cancelled()) break;
      auto converted = convert_wechat_message(m);
      if (!converted) continue;
      host.deliver(with_images(std::move(*converted), cancel));  // false: the relay is gone, the message dropped
    }
    if (cancel.cancelled()) break;
    relay::relay_wait(500ms, cancel);
  }
}

core::Status WechatConnector::send_reply(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& to,
                                         const std::string& text) {
  auto r = send_wechat_reply_with_typing({ctx.base_url, ctx.secret, to.chat_id, to.reply_target, text});
  if (!r) return core::fail(core::redact_secrets(r.error().message, {ctx.secret}));
  return r;
}

core::Result<relay::OnboardProof> WechatConnector::prove_credentials(const std::string&, const std::string&,
                                                                     const std::string&, const std::string&) {
  return core::fail("微信请使用扫码登录");
}

core::Result<relay::QrCode> WechatConnector::qr_login_start(const std::string& base_url) {
  return request_wechat_qrcode(base_url);
}

core::Result<relay::QrLogin> WechatConnector::qr_login_confirm(const std::string& base_url, const std::string& ticket) {
  return confirm_wechat_qrcode(base_url, ticket);
}

}  // namespace connectors
