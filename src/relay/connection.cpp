#include "relay/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/clock.hpp"
#include "core/redact.hpp"
#include "relay/log.hpp"
#include "relay/pipeline.hpp"
#include "relay/registry.hpp"
#include "relay/stores.hpp"
#include "relay/text.hpp"

namespace relay {

namespace {

using namespace std::chrono_literals;

class RunLinkHost final : public LinkHost {
 public:
  RunLinkHost(const RelayRunContext& ctx, LoopHost& host) : ctx_(ctx), host_(host) {}
  bool deliver(RemoteIncomingMessage message) override { return host_.deliver(std::move(message)); }
  void error(const std::string& text) override { host_.error(core::redact_secrets(text, {ctx_.secret})); }
  void log(const std::string& direction, const std::string& text, const std::string& status) override {
    append_relay_log(ctx_.registry_key, direction, {}, {}, {}, text, status);
  }
  void ignored(const std::string& text) override {
    count_ignored_message(ctx_.registry_key);
    log("incoming", text, "ignored");
  }
  void wait(std::chrono::milliseconds length) override { relay_wait(length, host_.cancel()); }
  const core::CancelToken& cancel() const override { return host_.cancel(); }

 private:
  const RelayRunContext& ctx_;
  LoopHost& host_;
};

// A platform-wide relay keeps its connection time in its section; a role's in its binding (the
// host writes that one).
void touch_legacy_section(const RelayRunContext& ctx, LoopHost& host) {
  if (ctx.character_id) return;
  auto store = load_remote_chat_config();
  if (!store) return host.error(fmt::format("读取远程接入配置失败: {}", store.error().message));
  const std::string when = now_rfc3339();
  const std::string platform = platform_key(ctx.platform);
  if (platform == "feishu" && store->feishu_websocket) store->feishu_websocket->last_connected_at = when;
  else if (platform == "dingtalk" && store->dingtalk_stream) store->dingtalk_stream->last_connected_at = when;
  else if (platform == "wechat" && store->wechat_ilink) store->wechat_ilink->last_connected_at = when;
  else return;
  if (auto s = save_remote_chat_config(*store); !s) host.error(fmt::format("保存远程接入配置失败: {}", s.error().message));
}

void bump(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

void run_connection_loop(const RelayRunContext& ctx, LoopHost& loop_host, Link& link) {
  RunLinkHost host(ctx, loop_host);
  const auto& cancel = loop_host.cancel();
  std::uint32_t failures = 0;
  // After a failure: the count, the loop's end at the platform's limit, or the wait.
  auto back_off = [&]() -> bool {
    bump(failures);
    set_relay_reconnect_count(ctx.registry_key, failures);
    const BackoffPolicy& policy = link.backoff();
    if (policy.limit) {
      if (const auto most = policy.limit(); most && failures > *most) {
        host.error(policy.limit_text);
        return false;
      }
    }
    host.wait(policy.delay(failures));
    return !cancel.cancelled();
  };
  while (!cancel.cancelled()) {
    auto opened = link.open(host);
    if (cancel.cancelled()) {
      if (opened) link.close(true);
      return;
    }
    if (!opened) {
      host.error(opened.error().message);
      if (opened.error().code == kGiveUp) {
        loop_host.connected(false, "");
        return;
      }
      host.log("system", "连接失败，准备重试", "reconnecting");
      if (!back_off()) return;
      continue;
    }
    loop_host.connected(true, *opened);
    touch_legacy_section(ctx, loop_host);
    const auto up_since = core::clock().steady();
    LinkStep step;
    do step = link.next(host);
    while (step.kind == LinkStep::Kind::Handled && !cancel.cancelled());
    if (step.kind == LinkStep::Kind::Cancelled || cancel.cancelled()) {
      link.close(true);  // a stop must not wait on the peer's answer
      return;
    }
    link.close(false);
    if (step.kind != LinkStep::Kind::Orderly) host.error(step.error);
    loop_host.connected(false, "");
    if (step.kind == LinkStep::Kind::GiveUp) return;
    host.log("system", "连接已断开，等待重连", "disconnected");
    if (step.kind == LinkStep::Kind::Orderly || core::clock().steady() - up_since >= link.backoff().stable_after) {
      failures = 0;
      set_relay_reconnect_count(ctx.registry_key, 0);
    }
    if (!back_off()) return;
  }
}

// ---- WebSocket links ---------------------------------------------------------------------------

std::string ws_error_text(const core::Error& e) { return redact_urls(e.message); }

void WsSession::close(bool stopping) {
  pump.reset();
  if (ws) ws->close(stopping ? 200ms : 0ms);
  ws.reset();
}

WsPump::WsPump(net::WebSocket& ws, Texts texts, std::function<core::Status()> send_ping,
               std::function<std::chrono::milliseconds()> period, std::chrono::milliseconds timeout)
    : ws_(ws),
      texts_(std::move(texts)),
      send_ping_(std::move(send_ping)),
      period_(std::move(period)),
      timeout_(timeout),
      next_ping_(core::clock().steady()),
      heard_(ws.frames_heard()) {}

void WsPump::ping_now() { next_ping_ = core::clock().steady(); }

std::variant<net::WsMessage, LinkStep> WsPump::read(const core::CancelToken& cancel) {
  for (;;) {
    if (cancel.cancelled()) return LinkStep::cancelled();
    const auto now = core::clock().steady();
    const auto timeout = timeout_.count() > 0 ? timeout_ : period_();
    if (now >= next_ping_) {
      if (auto s = send_ping_(); !s) return LinkStep::lost(fmt::format("发送 Ping 失败: {}", ws_error_text(s.error())));
      next_ping_ = now + period_();  // ticks missed while busy are skipped
      if (!unanswered_since_) unanswered_since_ = now;
    }
    // The read's limit runs on the socket's wall clock; the keep-alive's times are the core's.
    auto until = next_ping_;
    if (unanswered_since_) until = std::min(until, *unanswered_since_ + timeout);
    const auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - core::clock().steady()), 1ms);
    auto msg = ws_.read(cancel, wait);
    if (!msg) {
      if (msg.error().is_timeout()) {
        // Judged only after a read, which takes in a pong that came while the link was busy.
        if (const auto h = ws_.frames_heard(); h != heard_) {
          heard_ = h;
          unanswered_since_.reset();
        } else if (unanswered_since_ && core::clock().steady() - *unanswered_since_ >= timeout) {
          return LinkStep::lost(texts_.timed_out);
        }
        continue;
      }
      if (cancel.cancelled() || msg.error().is_cancelled()) return LinkStep::cancelled();
      if (msg.error().is_closed()) return LinkStep::lost(texts_.closed);
      return LinkStep::lost(fmt::format("{}: {}", texts_.read_failed, ws_error_text(msg.error())));
    }
    if (msg->kind == net::WsMessage::Kind::Close) return LinkStep::lost(texts_.closed);
    heard_ = ws_.frames_heard();
    unanswered_since_.reset();
    return std::move(*msg);
  }
}

}  // namespace relay
