#include "connectors/wechat.hpp"

#include <fmt/format.h>

#include <limits>

#include "connectors/wechat_api.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/redact.hpp"
#include "relay/connection.hpp"

namespace connectors {

namespace {

using namespace std::chrono_literals;

// The texts of a poll's two ways of ending the loop, for the logs (the loop reports neither).
constexpr const char* kWechatPollStopped = "微信长轮询已停止";
constexpr const char* kWechatRelayGone = "远程处理已结束，消息未交给它";

void bump(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

// The message with its images fetched; a failed image keeps its error for the turn's text. Each
// keeps its item as the way to fetch it again.
relay::RemoteIncomingMessage with_images(WechatConverted c, const core::CancelToken& cancel) {
  for (const auto& item : c.images) {
    relay::RemoteIncomingMessage::Image img;
    auto bytes = download_wechat_image(item, cancel);
    if (bytes)
      img.bytes = std::move(*bytes);
    else
      img.error = bytes.error().message;
    img.ref = core::to_json(item).dump();
    c.message.images.push_back(std::move(img));
  }
  return std::move(c.message);
}

// The long poll as a link: it is open from its first good poll on, and each poll is a step.
class WechatLink final : public relay::Link {
 public:
  explicit WechatLink(const relay::RelayRunContext& ctx) : ctx_(ctx) {
    // About 4 s doubling to 60 s, and the pause every poll ends with.
    policy_.delay = [](std::uint32_t failures) { return wechat_backoff_delay(failures) + 500ms; };
  }

  core::Result<std::string> open(relay::RelayHost& host) override {
    for (;;) {
      ZV_TRY(step, poll(host));
      if (*step) return std::string("微信 iLink 长轮询已启动");
    }
  }

  relay::LinkStep next(relay::RelayHost& host) override {
    auto step = poll(host);
    if (!step) {
      if (host.cancel().cancelled() || step.error().is_cancelled()) return relay::LinkStep::cancelled();
      if (step.error().code == relay::kGiveUp) return relay::LinkStep::give_up(step.error().message);
      return relay::LinkStep::lost(step.error().message);
    }
    return relay::LinkStep::handled();
  }

  void close(bool) override {}
  const relay::BackoffPolicy& backoff() const override { return policy_; }
  relay::LinkKind kind() const override { return relay::LinkKind::LongPoll; }

 private:
  // One poll: true when it answered (its messages handed over), false when the server held it
  // and had nothing, or the fault: `cancelled` at a stop and when the relay is gone, as a stop
  // ends the loop (an empty error without a kind made the loop report "" and poll again, without
  // end, a relay that took nothing).
  core::Result<bool> poll(relay::RelayHost& host) {
    const auto& cancel = host.cancel();
    const auto began = core::clock().now();
    auto resp = wechat_get_updates(ctx_.base_url, ctx_.secret, cursor_, cancel);
    if (cancel.cancelled()) return core::fail(kWechatPollStopped, core::ErrorKind::cancelled);
    if (!resp) {
      if (resp.error().is_timeout()) {
        bump(total_);
        return false;
      }
      if (resp.error().is_session_expired()) return core::fail("微信会话已过期，需要重新扫码登录", relay::kGiveUp);
    }
    ZV_TRY(updates, std::move(resp));
    bump(total_);
    if (total_ % 50 == 0) host.log("system", fmt::format("微信长轮询运行正常（累计 {} 次成功轮询）", total_), "heartbeat");
    if (updates->get_updates_buf && !updates->get_updates_buf->empty()) cursor_ = *updates->get_updates_buf;
    // One poll's messages are taken in together (one durable record for them all).
    std::vector<relay::RemoteIncomingMessage> batch;
    for (const auto& m : updates->msgs.value_or(std::vector<WechatIncomingMessage>{})) {
      if (cancel.cancelled()) break;
      auto converted = convert_wechat_message(m);
      if (!converted) continue;
      batch.push_back(with_images(std::move(*converted), cancel));
    }
    if (!batch.empty() && !host.deliver(std::move(batch))) return core::fail(kWechatRelayGone, core::ErrorKind::cancelled);
    // Only once what it brought is taken in: a kill before leaves the last poll's time standing.
    if (!cancel.cancelled()) host.poll_completed(began);
    if (!cancel.cancelled()) host.wait(500ms);
    return true;
  }

  const relay::RelayRunContext& ctx_;
  relay::BackoffPolicy policy_;
  std::string cursor_;
  std::uint32_t total_ = 0;
};

}  // namespace

std::unique_ptr<relay::Link> WechatConnector::make_link(const relay::RelayRunContext& ctx) {
  return std::make_unique<WechatLink>(ctx);
}

std::string WechatConnector::new_send_id() { return new_client_message_id(); }

core::Status WechatConnector::send_reply(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& to,
                                         const std::string& text, const std::string& send_id) {
  auto r = send_wechat_reply_with_typing({ctx.base_url, ctx.secret, to.chat_id, to.reply_target, text},
                                         send_id.empty() ? new_client_message_id() : send_id);
  if (!r) return std::unexpected(core::redact_secrets(r.error(), {ctx.secret}));
  return r;
}

core::Result<std::string> WechatConnector::fetch_image(const relay::RelayRunContext&, const std::string& ref) {
  auto item = core::from_json_text<WechatImageItem>(ref);
  if (!item) return core::fail("图片已失效，无法重新获取");
  return download_wechat_image(*item);
}

core::Result<relay::OnboardProof> WechatConnector::prove_credentials(const relay::PlatformRow&, const std::string&,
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
