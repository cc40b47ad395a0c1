// The one file that includes Boost.Beast (it costs some 20 s to compile): everything of it stays
// behind net/websocket.hpp.
#include "net/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <optional>
#include <variant>
#include <vector>

#include "core/strings.hpp"
#include "net/tls_env.hpp"
#include "net/url.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// Holds all that one connection needs. No thread runs behind it: handlers are called only inside
// drive(), on the thread of the public method that waits there. Nothing here is locked, so calls
// on one connection must not overlap.
struct WebSocket::Impl {
  // Declared before the streams, which use it and so have to be destroyed first.
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  int status = 0;
  bool open = false;
  // Messages returned by read() plus the control frames seen by the callback set in connect().
  std::uint64_t heard = 0;
  // The read in flight: a read that timed out stays pending and the next read() goes on with it.
  struct PendingRead {
    bool active = false;
    bool done = false;
    beast::error_code ec;
    bool binary = false;
    bool close_received = false;
    beast::flat_buffer buffer;
  } reading;

  // Needs a stream to be set: on the empty variant std::get throws.
  beast::tcp_stream& lowest() {
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&stream)) return beast::get_lowest_layer(**p);
    return beast::get_lowest_layer(*std::get<std::unique_ptr<TlsStream>>(stream));
  }

  // The functor is compiled for both stream types and has to return the same type for each.
  template <class F>
  auto with_stream(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&stream)) return f(**p);
    return f(*std::get<std::unique_ptr<TlsStream>>(stream));
  }

  // Runs the loop until done is set, the deadline passes or the token is cancelled; in the last
  // two cases the socket is closed and the loop run until the pending handler has come back.
  // Returns "" when done in time, else "timeout" or "cancelled".
  std::string drive(const bool& done, std::optional<Clock::time_point> deadline, const core::CancelToken& cancel,
                    bool close_on_timeout = true) {
    // A loop that ran out of work stays stopped, and without a restart the next run would return
    // at once.
    ioc.restart();
    std::string why;
    // done is looked at first, so an operation that finished in the last slice counts as done even
    // if the deadline passed or the token was cancelled meanwhile.
    while (!done) {
      if (cancel.cancelled()) why = "cancelled";
      else if (deadline && Clock::now() >= *deadline) why = "timeout";
      if (!why.empty()) break;
      // Nothing wakes the loop when the token is cancelled, so it wakes by itself at least every
      // 20 ms to look.
      auto slice = std::chrono::milliseconds(20);
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        // Close to the deadline the slice shrinks with the time left, but not below 1 ms, which
        // the rounding down to whole milliseconds could otherwise turn into 0.
        slice = std::clamp(left, std::chrono::milliseconds(1), slice);
      }
      ioc.run_one_for(slice);
    }
    // read() asks for this: its operation stays pending, and both the socket and open are left as
    // they were.
    if (why == "timeout" && !close_on_timeout) return why;
    if (!why.empty()) {
      beast::error_code ignored;
      if (!std::holds_alternative<std::monostate>(stream)) lowest().socket().close(ignored);
      ioc.restart();
      // Handlers may refer to locals of the method that waits here, so the loop runs on for them
      // after the close, until done is set or 100 ms pass with nothing to run.
      while (!done && ioc.run_one_for(std::chrono::milliseconds(100)) > 0) {
      }
      open = false;
    }
    return why;
  }
};

namespace {

core::Error ws_error(std::string message, core::ErrorCode code = {}) { return core::Error(std::move(message), code); }

// A file named in the options goes before the installed one; when both are empty, connect() takes
// the system's authorities.
std::string ca_file_for(const WsOptions& o) {
  if (!o.ca_file.empty()) return o.ca_file;
  return tls_env()->ca_file;
}

bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Drops the connection without a closing handshake; call close() first for an orderly end. A read
// still pending is discarded with the io_context and its handler is not called.
WebSocket::~WebSocket() {
  if (impl_ && !std::holds_alternative<std::monostate>(impl_->stream)) {
    beast::error_code ignored;
    impl_->lowest().socket().close(ignored);
  }
}

int WebSocket::handshake_status() const { return impl_->status; }

core::Result<std::unique_ptr<WebSocket>> WebSocket::connect(std::string_view url_text, const WsOptions& options,
                                                             const core::CancelToken& cancel, int* status_out) {
  auto url = parse_url(url_text);
  if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->host.empty())
    return std::unexpected(ws_error("不是有效的 WebSocket 地址", core::ErrorKind::url));
  const bool secure = url->scheme == "wss";
  std::string host = url->host;
  std::string connect_host = host;
  // The resolver wants the IPv6 address bare, while the Host header keeps the brackets.
  if (connect_host.starts_with('[') && connect_host.ends_with(']')) connect_host = connect_host.substr(1, connect_host.size() - 2);
  const std::uint16_t port = url->port.value_or(secure ? 443 : 80);
  // parse_url leaves the default port out, so it does not show up here either: wss with 443 sends
  // "h.example", with 8443 "h.example:8443".
  const std::string host_header = url->port ? host + ":" + std::to_string(port) : host;
  std::string target = url->path.empty() ? "/" : url->path;
  if (url->query) target += "?" + *url->query;

  auto impl = std::make_unique<Impl>();
  // One limit for everything from the name lookup to the upgrade. Zero is no "unlimited" here: it
  // times out at once.
  const auto deadline = Clock::now() + options.connect_timeout;
  if (secure) {
    // The context has to be complete before the stream is made, because a new SSL object copies
    // settings such as the verify mode from it.
    impl->tls.set_verify_mode(asio::ssl::verify_peer);
    beast::error_code ec;
    if (std::string ca = ca_file_for(options); !ca.empty()) impl->tls.load_verify_file(ca, ec);
    else impl->tls.set_default_verify_paths(ec);
    if (ec) return std::unexpected(ws_error("加载证书失败: " + ec.message()));
    auto s = std::make_unique<TlsStream>(impl->ioc, impl->tls);
    SSL* ssl = s->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_literal(connect_host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, connect_host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, connect_host.c_str());
      X509_VERIFY_PARAM_set1_host(param, connect_host.c_str(), 0);
    }
    impl->stream = std::move(s);
  } else {
    impl->stream = std::make_unique<PlainStream>(impl->ioc);
  }

  // Resolve, connect, TLS, upgrade: one chain of handlers under one deadline.
  tcp::resolver resolver(impl->ioc);
  // The handlers below refer to these locals, which is why this method waits in drive() before it
  // looks at them.
  bool done = false;
  bool refused = false;
  beast::error_code result;
  ws::response_type response;
  auto finish = [&](beast::error_code ec) {
    result = ec;
    done = true;
  };
  auto upgrade = [&] {
    impl->with_stream([&](auto& s) {
      s.read_message_max(options.max_message);
      s.set_option(ws::stream_base::decorator([&options](ws::request_type& req) {
        for (const auto& [k, v] : options.headers) req.set(k, v);
      }));
      s.async_handshake(response, host_header, target, [&](beast::error_code ec) { finish(ec); });
    });
  };
  resolver.async_resolve(connect_host, std::to_string(port), [&](beast::error_code ec, tcp::resolver::results_type r) {
    if (ec) return finish(ec);
    std::vector<tcp::endpoint> allowed;
    // The filter sees the resolved addresses, and the connection goes to that same list with no
    // second lookup, so the name cannot lead to an address the filter has not passed.
    for (const auto& e : r)
      if (!options.peer_filter || options.peer_filter(e.endpoint().address().to_string(), e.endpoint().port()))
        allowed.push_back(e.endpoint());
    if (allowed.empty()) {
      // A flag of its own, since the system can report access_denied for a connection attempt as
      // well.
      refused = true;
      return finish(asio::error::access_denied);
    }
    impl->lowest().async_connect(allowed, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) return finish(ec2);
      if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&impl->stream)) {
        (*t)->next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec3) {
          if (ec3) return finish(ec3);
          upgrade();
        });
      } else {
        upgrade();
      }
    });
  });
  const std::string why = impl->drive(done, deadline, cancel);
  if (why == "cancelled") return std::unexpected(ws_error("连接已取消", core::ErrorKind::cancelled));
  if (why == "timeout") return std::unexpected(ws_error("连接超时", core::ErrorKind::timeout));
  if (refused) return std::unexpected(ws_error("目标地址不允许访问: " + connect_host, core::ErrorKind::peer_refused));
  if (result) {
    // The server answered, but not with an upgrade, for example with a 401. Besides success this
    // is the only case that sets status_out; after other failures it keeps the caller's value.
    if (response.result_int() != 0 && result == ws::error::upgrade_declined) {
      if (status_out) *status_out = static_cast<int>(response.result_int());
      return std::unexpected(ws_error("握手返回 HTTP " + std::to_string(response.result_int()), core::ErrorKind::handshake));
    }
    return std::unexpected(ws_error(result.message()));
  }
  // Bounds the closing handshake (ours after a failed read, or the peer's) so no read can hang
  // on a peer that never answers a close.
  impl->with_stream([p = impl.get()](auto& s) {
    // There is no idle limit and no automatic ping, so a silent peer is not dropped here; how long
    // to wait is up to the caller of read().
    s.set_option(ws::stream_base::timeout{std::chrono::seconds(2), ws::stream_base::none(), false});
    // The raw pointer stays valid when impl is moved below: ownership changes hands, the Impl
    // itself stays where it is.
    s.control_callback([p](ws::frame_type, beast::string_view) { ++p->heard; });
  });
  impl->status = static_cast<int>(response.result_int());
  if (status_out) *status_out = impl->status;
  impl->open = true;
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

namespace {

// Starts one operation and waits for its end. The loop also serves a read left pending by an
// earlier timeout; if that one completes meanwhile, its result stays in reading and the next
// read() returns it.
template <class Op>
core::Status run_write(WebSocket::Impl& impl, Op op) {
  if (!impl.open) return core::fail("连接已关闭", core::ErrorKind::closed);
  bool done = false;
  beast::error_code result;
  // The count has a default, so the same handler ends a write, which passes one, and a ping, which
  // does not.
  impl.with_stream([&](auto& s) { op(s, [&](beast::error_code ec, std::size_t = 0) { result = ec; done = true; }); });
  // A write to a peer that stopped reading must not hang: 30 s is far past any message of ours.
  const std::string why = impl.drive(done, Clock::now() + std::chrono::seconds(30), {});
  // By now drive() has closed the socket and cleared open, so a timed-out write ends the
  // connection.
  if (!why.empty()) return core::fail("发送超时", core::ErrorKind::timeout);
  if (result) {
    impl.open = false;
    return core::fail(result.message());
  }
  return core::ok();
}

}  // namespace

core::Status WebSocket::send_text(std::string_view text) {
  return run_write(*impl_, [&](auto& s, auto handler) {
    // The stream remembers the message type, so each sender sets its own before writing.
    s.text(true);
    // The buffer only refers to the caller's bytes; they stay alive because run_write waits for
    // the handler.
    s.async_write(asio::buffer(text.data(), text.size()), handler);
  });
}

core::Status WebSocket::send_binary(std::string_view bytes) {
  return run_write(*impl_, [&](auto& s, auto handler) {
    s.binary(true);
    s.async_write(asio::buffer(bytes.data(), bytes.size()), handler);
  });
}

// Grows only while another method runs the loop. A change between two calls shows that the peer
// has sent something, be it just a pong.
std::uint64_t WebSocket::frames_heard() const { return impl_->heard; }

core::Status WebSocket::ping(std::string_view payload) {
  return run_write(*impl_, [&](auto& s, auto handler) {
    // The protocol allows a control frame 125 bytes of payload; a longer one is cut to that.
    s.async_ping(ws::ping_data(payload.data(), payload.data() + std::min<std::size_t>(payload.size(), 125)),
                 [handler](beast::error_code ec) mutable { handler(ec); });
  });
}

core::Result<WsMessage> WebSocket::read(const core::CancelToken& cancel, std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  auto& r = impl.reading;
  // A read still marked active is let through even on a closed connection, so that its result is
  // not lost.
  if (!impl.open && !r.active) return std::unexpected(ws_error("连接已关闭", core::ErrorKind::closed));
  // Skipped after a timeout: the earlier operation still fills the buffer, and a second read on
  // the stream at the same time is not allowed.
  if (!r.active) {
    r.active = true;
    r.done = false;
    r.buffer.clear();
    impl.with_stream([&impl](auto& s) {
      s.async_read(impl.reading.buffer, [&impl, &s](beast::error_code ec, std::size_t) {
        impl.reading.ec = ec;
        impl.reading.binary = s.got_binary();
        impl.reading.close_received = s.reason().code != ws::close_code::none;
        impl.reading.done = true;
      });
    });
  }
  std::optional<Clock::time_point> deadline;
  // Zero or a negative timeout waits without limit, until a message, an error or a cancel.
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  const std::string why = impl.drive(r.done, deadline, cancel, false);
  if (why == "cancelled") {
    // Unlike a timeout, a cancel ends the connection: drive() has closed the socket, and the next
    // read() reports it closed.
    r.active = false;
    return std::unexpected(ws_error("读取已取消", core::ErrorKind::cancelled));
  }
  // active stays set, so the next call picks up this same read and no part of a message is lost.
  if (why == "timeout") return std::unexpected(ws_error("读取超时", core::ErrorKind::timeout));
  r.active = false;
  const beast::error_code result = r.ec;
  // A peer that sends its close frame and hangs up at once makes our answer fail: still a close.
  if (result == ws::error::closed || (result && r.close_received)) {
    impl.open = false;
    WsMessage m;
    m.kind = WsMessage::Kind::Close;
    impl.with_stream([&](auto& s) { m.data = std::string(s.reason().reason.c_str()); });
    return m;
  }
  if (result == ws::error::message_too_big) {
    // The limit is the max_message given to connect(). The rest of the message is not skipped, so
    // the connection cannot be used further.
    impl.open = false;
    return std::unexpected(ws_error("消息过大", core::ErrorKind::too_large));
  }
  if (result) {
    impl.open = false;
    // The ways a peer goes away without a closing handshake; the last is a TLS stream cut off
    // without its closing alert.
    if (result == beast::http::error::end_of_stream || result == asio::error::eof ||
        result == asio::error::connection_reset || result == asio::error::broken_pipe ||
        result == asio::ssl::error::stream_truncated)
      return std::unexpected(ws_error("连接已断开", core::ErrorKind::closed));
    return std::unexpected(ws_error(result.message()));
  }
  // Control frames are counted by the callback, whole messages here.
  ++impl.heard;
  WsMessage m;
  m.kind = r.binary ? WsMessage::Kind::Binary : WsMessage::Kind::Text;
  // Copied out, because the next read clears the buffer.
  m.data = beast::buffers_to_string(r.buffer.data());
  return m;
}

// Sends a normal close and waits up to the given time for the peer's answer; with or without it
// the socket is closed at the end. On a connection no longer open this does nothing, so it may be
// called twice.
void WebSocket::close(std::chrono::milliseconds wait) {
  Impl& impl = *impl_;
  if (!impl.open) return;
  bool done = false;
  impl.with_stream([&](auto& s) {
    s.async_close(ws::close_code::normal, [&](beast::error_code) { done = true; });
  });
  impl.drive(done, Clock::now() + wait, {});
  impl.open = false;
  beast::error_code ignored;
  impl.lowest().socket().close(ignored);
}

}  // namespace net
