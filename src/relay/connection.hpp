#pragma once
// The connection core every platform's connector runs on: attempts and their back-off, the
// connected state, the reconnect count, the connected/disconnected log lines and the close at a
// stop. A platform gives a `Link`: how to open its connection, how to take the next frame or poll
// result, and how to close it; WebSocket platforms read through one `WsPump`. Both see the relay
// through one `RelayHost`. Meant for the connectors.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "net/websocket.hpp"
#include "relay/connector.hpp"

namespace relay {

// The relay's side of a running connection.
class RelayHost {
 public:
  virtual ~RelayHost() = default;
  // Takes in what one frame or poll brought. Every message that passes the relay's gate is
  // written down durably before this returns (one write for the lot), so the platform may be told
  // at once that it arrived. Waits while the relay's queue is full; false when the relay is gone
  // (the messages are not taken: the platform should not be told they were).
  virtual bool deliver(std::vector<RemoteIncomingMessage> messages) = 0;
  bool deliver_one(RemoteIncomingMessage message) {
    std::vector<RemoteIncomingMessage> one;
    one.push_back(std::move(message));
    return deliver(std::move(one));
  }
  // A poll that began at `began` has completed, and what it brought was delivered: the platform
  // has nothing from before then that the relay has not taken in. A polling link tells this after
  // each answered poll, so a start after a crash knows from when on messages were never handed
  // over (a link the platform pushes to has no need of it).
  virtual void poll_completed(std::chrono::system_clock::time_point /*began*/) {}
  // The connection is up (announced with `text`) or down.
  virtual void connected(bool up, const std::string& text) = 0;
  virtual void error(const std::string& text) = 0;
  // One line of the relay log ("system", "incoming", …) with its status word.
  virtual void log(const std::string& direction, const std::string& text, const std::string& status) = 0;
  // Something the platform sent that the relay does not take: counted, and logged "ignored".
  virtual void ignored(const std::string& text) = 0;
  // Waits on the relay's clock; a stop ends it early.
  virtual void wait(std::chrono::milliseconds length) = 0;
  virtual const core::CancelToken& cancel() const = 0;
};

// How a platform waits between attempts.
struct BackoffPolicy {
  // The wait after `failures` failed attempts in a row (1 for the first), jitter included.
  std::function<std::chrono::milliseconds(std::uint32_t failures)> delay;
  // More failures in a row than this end the loop with `limit_text`; none: never.
  std::function<std::optional<std::uint32_t>()> limit;
  std::string limit_text;
  // A connection up this long makes the next failure the first of a new series.
  std::chrono::milliseconds stable_after = std::chrono::minutes(1);
};

// How one step of a connection ended.
struct LinkStep {
  enum class Kind {
    Handled,    // a frame or poll result was taken; go on
    Lost,       // the connection failed: `error` is reported and the loop reconnects
    Orderly,    // the platform asked for a reconnect: no error, and a new series of attempts
    GiveUp,     // the loop ends: `error` is reported
    Cancelled,  // the relay is stopping, or gone (it takes nothing more)
  };
  Kind kind = Kind::Handled;
  std::string error;
  static LinkStep handled() { return {}; }
  static LinkStep lost(std::string e) { return {Kind::Lost, std::move(e)}; }
  static LinkStep give_up(std::string e) { return {Kind::GiveUp, std::move(e)}; }
  static LinkStep cancelled() { return {Kind::Cancelled, {}}; }
};

inline constexpr core::ErrorKind kGiveUp = core::ErrorKind::give_up;

class Link {
 public:
  virtual ~Link() = default;
  // Opens the connection: the text it is announced with, or the error to report before the
  // back-off (with the code kGiveUp: instead of it, ending the loop; `cancelled`: the relay is
  // gone, and the loop ends as at a stop, reporting nothing). A stop during it may answer
  // anything; the loop looks at the stop first.
  virtual core::Result<std::string> open(RelayHost& host) = 0;
  virtual LinkStep next(RelayHost& host) = 0;
  // Ends the connection that open() made; at a stop without waiting on the peer.
  virtual void close(bool stopping) = 0;
  virtual const BackoffPolicy& backoff() const = 0;
  virtual LinkKind kind() const = 0;
};

// Runs until the relay stops or the link gives up.
void run_connection_loop(const RelayRunContext& ctx, RelayHost& host, Link& link);
// The connector's link for the run, on the loop above; a link not of the kind the platform's row
// gives is refused with an error.
void run_connector_link(Connector& connector, const RelayRunContext& ctx, RelayHost& host);

// How a WebSocket link checks its peer: a keep-alive each period (at once first); a peer that
// sends nothing at all, pong or other frame, for `timeout` after one is taken for gone.
struct KeepAlive {
  std::chrono::milliseconds period{0};   // 0: the platform's own
  std::chrono::milliseconds timeout{0};  // 0: one period
};

// The reading side of a WebSocket link: the keep-alives, reads that wait at most until the next
// one or the peer's time to answer, and what ends the connection as a step.
class WsPump {
 public:
  struct Texts {
    std::string closed;       // the peer closed ("WebSocket 连接已关闭")
    std::string read_failed;  // before the read's error ("WebSocket 接收失败")
    std::string timed_out;    // the peer stopped answering ("WebSocket 心跳超时")
  };
  // `period` is asked before each keep-alive; `timeout` 0: one period.
  WsPump(net::WebSocket& ws, Texts texts, std::function<core::Status()> send_ping,
         std::function<std::chrono::milliseconds()> period, std::chrono::milliseconds timeout);
  // The next data message, or the step that ends the connection.
  std::variant<net::WsMessage, LinkStep> read(const core::CancelToken& cancel);
  // The next keep-alive goes out at once (the period changed).
  void ping_now();

 private:
  net::WebSocket& ws_;
  Texts texts_;
  std::function<core::Status()> send_ping_;
  std::function<std::chrono::milliseconds()> period_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point next_ping_;
  // Since the first keep-alive the peer has not answered yet; none while it has.
  std::optional<std::chrono::steady_clock::time_point> unanswered_since_;
  std::uint64_t heard_ = 0;
};

// A link's open WebSocket and its pump; at a stop it is closed without waiting on the peer.
struct WsSession {
  std::unique_ptr<net::WebSocket> ws;
  std::optional<WsPump> pump;
  void close(bool stopping);
};

// WebSocket errors may quote the address, whose query can hold a ticket.
std::string ws_error_text(const core::Error& e);

}  // namespace relay
