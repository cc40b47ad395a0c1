/*
 * Drives one link through open, read and close until a stop, a give-up or the failure limit, and
 * supplies the frame reader for WebSocket links. The loop keeps the failure count and reports to
 * the host, while the link says how each step ended. WsPump interleaves keep-alives with reads and
 * turns socket errors into those step results.
 */
#include "relay/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/clock.hpp"
#include "core/redact.hpp"
#include "relay/registry.hpp"
#include "relay/text.hpp"

namespace relay {

namespace {

using namespace std::chrono_literals;

// Stops at the largest value instead of wrapping to 0, which would look like a fresh series to the
// limit and the delay.
void bump(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

void run_connection_loop(const RelayRunContext& ctx, RelayHost& host, Link& link) {
  const auto& cancel = host.cancel();
  std::uint32_t failures = 0;
  // After a failure: the count, the loop's end at the platform's limit, or the wait.
  auto back_off = [&]() -> bool {
    bump(failures);
    set_relay_reconnect_count(ctx.registry_key, failures);
    const BackoffPolicy& policy = link.backoff();
    if (policy.limit) {
      // With a limit of 3, failures 1 to 3 wait and try again, and the fourth ends the loop.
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
    // An open that ended as cancelled (the relay it delivers to is gone) ends the loop as a stop does.
    if (cancel.cancelled() || (!opened && opened.error().is_cancelled())) {
      if (opened) link.close(true);
      return;
    }
    if (!opened) {
      host.error(opened.error().message);
      if (opened.error().code == kGiveUp) {
        host.connected(false, "");
        return;
      }
      host.log("system", "连接失败，准备重试", "reconnecting");
      if (!back_off()) return;
      continue;
    }
    host.connected(true, *opened);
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
    host.connected(false, "");
    if (step.kind == LinkStep::Kind::GiveUp) return;
    host.log("system", "连接已断开，等待重连", "disconnected");
    // The reset comes before back_off, which then counts this drop as failure 1, so the wait is
    // delay(1). A shorter connection keeps its count: after 4 failures, its loss is the fifth.
    if (step.kind == LinkStep::Kind::Orderly || core::clock().steady() - up_since >= link.backoff().stable_after) {
      failures = 0;
      set_relay_reconnect_count(ctx.registry_key, 0);
    }
    if (!back_off()) return;
  }
}

void run_connector_link(Connector& connector, const RelayRunContext& ctx, RelayHost& host) {
  auto link = connector.make_link(ctx);
  if (!link || link->kind() != row_of(ctx.platform).link) {
    host.error(fmt::format("{}平台连接不可用", label_of(ctx.platform)));
    return;
  }
  run_connection_loop(ctx, host, *link);
}

// ---- WebSocket links ---------------------------------------------------------------------------

std::string ws_error_text(const core::Error& e) { return redact_urls(e.message); }

void WsSession::close(bool stopping) {
  // The pump holds a reference to the socket, so it goes first.
  pump.reset();
  if (ws) ws->close(stopping ? 200ms : 0ms);
  ws.reset();
}

// The first read sends a keep-alive at once, since next_ping_ starts at the current time. Frames
// heard before the pump existed are the baseline and do not count as answers.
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
      // Kept from the first unanswered keep-alive: with a 10 s period and a 25 s timeout, pings at
      // 10 s and 20 s do not move the deadline set by the one at 0 s.
      if (!unanswered_since_) unanswered_since_ = now;
    }
    // The read's limit runs on the socket's wall clock; the keep-alive's times are the core's.
    auto until = next_ping_;
    if (unanswered_since_) until = std::min(until, *unanswered_since_ + timeout);
    // A deadline already past still gets a 1 ms read, so a frame that is waiting can be taken in
    // before the peer is judged.
    const auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - core::clock().steady()), 1ms);
    auto msg = ws_.read(cancel, wait);
    if (!msg) {
      if (msg.error().is_timeout()) {
        // Judged only after a read, which takes in a pong that came while the link was busy.
        if (const auto h = ws_.frames_heard(); h != heard_) {
          // The count can move without a message being returned, as with a pong; that clears the
          // deadline too.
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
