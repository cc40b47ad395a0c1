#include "shell/serve/serve.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/assets.hpp"
#include "app/context.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/invoke_message.hpp"
#include "core/launch_env.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "shell/serve/gate.hpp"

namespace shell::serve {

namespace {


// The program restarts on the same port with the same token, so an open page carries on.
class HeadlessApp final : public core::AppHandle {
 public:
  bool has_windows() const override { return false; }
  core::Status restart() override {
    core::set_launch_secret(kTokenVariable, token);
    return core::exec_self({"zelvik", "--serve", "--port", std::to_string(port)});
  }
  std::string token;
  std::uint16_t port = 0;
};

std::string event_frame(std::string_view name, const core::Json& payload) {
  std::string clean;
  for (char c : name)
    if (c != '\r' && c != '\n') clean.push_back(c);
  return "event: " + clean + "\ndata: " + payload.dump() + "\n\n";
}

}  // namespace

struct HandedConnection;

struct ServeShell::State {
  Options options;
  std::string token;
  std::uint16_t port = 0;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  const app::AppContext* context = nullptr;
  const core::CommandTable* commands = nullptr;
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  // Open event streams (main loop only), each with the watch that notices its peer closing.
  std::map<SoupServerMessage*, GSource*> streams;
  GateLimits limits;
  std::unique_ptr<ConnectionGate> gate;
  // Connections handed on, by their socket (main loop only); see track_handed.
  std::unordered_map<GSocket*, HandedConnection*> handed;
  std::shared_ptr<core::EventSink> sink;
  std::shared_ptr<core::ChannelSender> channels;
  // Bytes of events on their way to the page: posted to the loop and not yet on a stream, and per
  // stream appended to its body and not yet written to its socket (the sink's held_bytes; a turn
  // waits while they pass a bound, so twenty fast providers do not queue their answers here).
  struct Unwritten {
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point last_taken{};
  };
  mutable std::mutex held_mu;
  Unwritten posted;  // the loop's: a loop that ran nothing for the stall (one ending) holds nobody
  std::map<SoupServerMessage*, Unwritten> unwritten;
  guint ping_source = 0;

  // Runs fn on the loop's thread, always later: g_main_context_invoke would run it at once on the
  // calling thread whenever no loop holds the context (before the loop starts, after it ends).
  void post(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        idle,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(idle, ctx);
    g_source_unref(idle);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://" + host(); }
};

namespace {

using State = ServeShell::State;

// The gate hands a connection on with its socket; libsoup then serves it as a stream, which has no
// socket of its own to libsoup. The watches below need that socket: it rides on the connection's
// remote address, which the messages of that connection carry.
constexpr const char* kSocketKey = "zelvik-serve-socket";

GSocket* socket_of(SoupServerMessage* msg) {
  if (GSocket* socket = soup_server_message_get_socket(msg)) return socket;
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  return remote ? static_cast<GSocket*>(g_object_get_data(G_OBJECT(remote), kSocketKey)) : nullptr;
}

void respond_json(SoupServerMessage* msg, guint status, std::string body) {
  soup_server_message_set_status(msg, status, nullptr);
  auto* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_set_content_type(h, "application/json; charset=utf-8", nullptr);
  // The answer owns the text from here (freed once it is sent), as soup_server_message_set_response
  // would own a copy of it.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  SoupMessageBody* out = soup_server_message_get_response_body(msg);
  soup_message_body_truncate(out);
  soup_message_body_append_bytes(out, bytes);
  g_bytes_unref(bytes);
}

void respond_error(SoupServerMessage* msg, guint status, std::string_view text) {
  respond_json(msg, status, core::json_quote(text));
}

// Host must name this server exactly, and a browser's Origin (when sent) must be this page:
// another site, or a DNS name rebound to 127.0.0.1, gets nothing.
bool check_peer(State* s, SoupServerMessage* msg) {
  auto* h = soup_server_message_get_request_headers(msg);
  const char* host = soup_message_headers_get_one(h, "Host");
  if (!host || s->host() != host) {
    respond_error(msg, SOUP_STATUS_FORBIDDEN, "Host 不被允许");
    return false;
  }
  const char* origin = soup_message_headers_get_one(h, "Origin");
  if (origin && s->origin() != origin) {
    respond_error(msg, SOUP_STATUS_FORBIDDEN, "Origin 不被允许");
    return false;
  }
  return true;
}

// Answers a request whose body must not be read and closes the connection. libsoup would
// otherwise read (and buffer) the whole body before sending the answer.
void refuse_unread(SoupServerMessage* msg, guint status, std::string_view text) {
  const std::string body = core::json_quote(text);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) + "\r\n";
  head += "Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n";
  head += "X-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  GIOStream* io = soup_server_message_steal_connection(msg);
  if (!io) return;
  gsize written = 0;
  g_output_stream_write_all(g_io_stream_get_output_stream(io), head.data(), head.size(), &written, nullptr, nullptr);
  g_io_stream_close(io, nullptr, nullptr);
  g_object_unref(io);
}

// Runs before the body is read, so an unauthorised or oversized request never gets its body
// buffered.
void early_invoke(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (std::strcmp(path, "/invoke") != 0) return;
  auto* h = soup_server_message_get_request_headers(msg);
  const char* host = soup_message_headers_get_one(h, "Host");
  const char* origin = soup_message_headers_get_one(h, "Origin");
  const char* auth = soup_message_headers_get_one(h, "Authorization");
  std::string_view bearer = auth ? auth : "";
  if (!host || s->host() != host) return refuse_unread(msg, SOUP_STATUS_FORBIDDEN, "Host 不被允许");
  if (origin && s->origin() != origin) return refuse_unread(msg, SOUP_STATUS_FORBIDDEN, "Origin 不被允许");
  if (soup_server_message_get_method(msg) != SOUP_METHOD_POST)
    return refuse_unread(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "只接受 POST 请求");
  if (!bearer.starts_with("Bearer ") || !same_secret(bearer.substr(7), s->token))
    return refuse_unread(msg, SOUP_STATUS_UNAUTHORIZED, "缺少或错误的访问令牌");
  if (soup_message_headers_get_encoding(h) != SOUP_ENCODING_CONTENT_LENGTH)
    return refuse_unread(msg, SOUP_STATUS_LENGTH_REQUIRED, "请求需要 Content-Length");
  if (soup_message_headers_get_content_length(h) > static_cast<goffset>(kMaxBodyBytes))
    return refuse_unread(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "请求体过大（上限 64 MiB）");
}

// What a peer that is gone looks like on its socket: the end of its stream, or an error. Bytes
// it sent are not that (and are left for libsoup to read).
enum class PeerState { Open, Sent, Gone };
PeerState peek_peer(GSocket* socket) {
  char byte = 0;
  const ssize_t n = ::recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerState::Sent;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return PeerState::Open;
  return PeerState::Gone;
}

// A call whose answer is still being computed. Its message sits paused, and libsoup reads nothing
// from the socket then: our own watch sees the peer close, and the connection is closed at once
// (not when the answer comes, which may be minutes later); the answer is then dropped.
struct PendingReply {
  SoupServerMessage* msg;
  bool gone = false;
  gulong finished_id = 0;
  gulong disconnected_id = 0;
  GSource* watch = nullptr;
};

void drop_pending_watch(PendingReply* p) {
  if (!p->watch) return;
  g_source_destroy(p->watch);
  g_source_unref(p->watch);
  p->watch = nullptr;
}

// The body is handed to the answer as it is, not copied: a turn's answer near its bound is 16 MiB.
void finish_pending(PendingReply* p, guint status, std::string body) {
  drop_pending_watch(p);
  if (!p->gone) {
    respond_json(p->msg, status, std::move(body));
    soup_server_message_unpause(p->msg);
  }
  g_signal_handler_disconnect(p->msg, p->finished_id);
  g_signal_handler_disconnect(p->msg, p->disconnected_id);
  g_object_unref(p->msg);
  delete p;
}

gboolean pending_peer_readable(GSocket* socket, GIOCondition, gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  const PeerState state = peek_peer(socket);
  if (state == PeerState::Open) return G_SOURCE_CONTINUE;
  // The source is unreferenced here and destroyed by returning; finish_pending must not again.
  g_source_unref(p->watch);
  p->watch = nullptr;
  if (state == PeerState::Sent || p->gone) return G_SOURCE_REMOVE;  // a pipelined request: libsoup's
  p->gone = true;
  if (GIOStream* io = soup_server_message_steal_connection(p->msg)) {
    g_io_stream_close(io, nullptr, nullptr);
    g_object_unref(io);
  }
  return G_SOURCE_REMOVE;
}

void watch_pending_peer(State* s, PendingReply* p) {
  GSocket* socket = socket_of(p->msg);
  if (!socket) return;
  p->watch = g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(p->watch, G_SOURCE_FUNC(pending_peer_readable), p, nullptr);
  g_source_attach(p->watch, s->ctx);
}

void handle_invoke_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (std::strcmp(path, "/invoke") != 0) {
    respond_error(msg, SOUP_STATUS_NOT_FOUND, "未知路径");
    return;
  }

  GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize len = 0;
  const char* raw = static_cast<const char*>(g_bytes_get_data(bytes, &len));
  if (len > kMaxBodyBytes) {
    g_bytes_unref(bytes);
    respond_error(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "请求体过大（上限 64 MiB）");
    return;
  }
  auto parsed = core::parse_json(std::string_view(raw ? raw : "", len));
  g_bytes_unref(bytes);
  if (!parsed) {
    respond_error(msg, SOUP_STATUS_BAD_REQUEST, "请求无效: " + parsed.error().message);
    return;
  }
  auto message = core::read_invoke_message(std::move(*parsed));
  if (!message) {
    respond_error(msg, SOUP_STATUS_BAD_REQUEST, message.error().message);
    return;
  }

  // The one shell fact the page asks for that is not a core command: the program's version,
  // answered as the desktop shell answers it (the bare value).
  if (message->cmd == "plugin:app|version") {
    respond_json(msg, SOUP_STATUS_OK, core::json_quote(s->context->version));
    return;
  }

  core::Call call;
  call.name = std::move(message->cmd);
  call.args = std::move(message->args);
  call.app = s->app;
  call.channels = s->channels;

  auto* pending = new PendingReply{msg};
  g_object_ref(msg);
  auto mark_gone = +[](SoupServerMessage*, gpointer p) { static_cast<PendingReply*>(p)->gone = true; };
  pending->finished_id = g_signal_connect(msg, "finished", G_CALLBACK(mark_gone), pending);
  pending->disconnected_id = g_signal_connect(msg, "disconnected", G_CALLBACK(mark_gone), pending);
  soup_server_message_pause(msg);
  watch_pending_peer(s, pending);

  const std::string name = call.name;
  bool known = core::handle_invoke(*s->commands, std::move(call), [s, pending](core::Outcome o) {
    s->post([pending, o = std::move(o)]() mutable {
      if (o.resolved) finish_pending(pending, SOUP_STATUS_OK, std::move(o.body));
      else finish_pending(pending, SOUP_STATUS_BAD_REQUEST, core::json_quote(o.body));
    });
  });
  if (!known) finish_pending(pending, SOUP_STATUS_BAD_REQUEST, core::json_quote(core::unknown_command_text(name)));
}

void drop_watch(GSource* watch) {
  if (!watch) return;
  g_source_destroy(watch);
  g_source_unref(watch);
}

void stream_closed(SoupServerMessage* msg, gpointer data) {
  auto* s = static_cast<State*>(data);
  auto it = s->streams.find(msg);
  if (it == s->streams.end()) return;
  drop_watch(it->second);
  s->streams.erase(it);
  g_signal_handlers_disconnect_by_data(msg, data);
  {
    std::lock_guard lock(s->held_mu);
    s->unwritten.erase(msg);
  }
  core::event_bytes_taken();
  // Possibly inside libsoup's own write of this message: let go of it once that has returned.
  s->post([msg] { g_object_unref(msg); });
}

// A stream that has nothing to write sits paused, and libsoup reads nothing from its socket
// then: a page that closed it (a reload, a closed tab) would hold the socket in CLOSE-WAIT and
// its queued events for good. Our own watch on the socket sees the peer's end of file and ends
// the response, which lets libsoup finish the message and close the connection.
struct StreamWatch {
  State* s;
  SoupServerMessage* msg;
};

gboolean stream_readable(GSocket* socket, GIOCondition, gpointer data) {
  auto* w = static_cast<StreamWatch*>(data);
  auto it = w->s->streams.find(w->msg);
  if (it == w->s->streams.end()) return G_SOURCE_REMOVE;
  char byte = 0;
  const ssize_t n = ::recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
  // The source is destroyed by stream_closed below (or here, for a peer that sent bytes: an
  // event stream's client sends nothing more, and watching further would only spin).
  g_source_unref(it->second);
  it->second = nullptr;
  if (n > 0) return G_SOURCE_REMOVE;
  SoupServerMessage* msg = w->msg;
  State* s = w->s;
  s->post([s, msg] {
    if (!s->streams.count(msg)) return;
    soup_message_body_complete(soup_server_message_get_response_body(msg));
    soup_server_message_unpause(msg);
  });
  return G_SOURCE_REMOVE;
}

GSource* watch_peer_close(State* s, SoupServerMessage* msg) {
  GSocket* socket = socket_of(msg);
  if (!socket) return nullptr;
  GSource* watch = g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(watch, G_SOURCE_FUNC(stream_readable), new StreamWatch{s, msg},
                        [](gpointer d) { delete static_cast<StreamWatch*>(d); });
  g_source_attach(watch, s->ctx);
  return watch;
}

void push_to_stream(State* s, SoupServerMessage* msg, const std::string& text) {
  {
    std::lock_guard lock(s->held_mu);
    State::Unwritten& u = s->unwritten[msg];
    // Its reader's stall is counted from the first byte it has to take, not from its last read.
    if (u.bytes == 0) u.last_taken = core::clock().steady();
    u.bytes += text.size();
  }
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, text.data(), text.size());
  soup_server_message_unpause(msg);
}

// Writing to a stream can end it on the spot (a closed connection), which takes it out of the set:
// walk a copy, and skip the ones already gone.
void push_to_all_streams(State* s, const std::string& text) {
  std::vector<SoupServerMessage*> open;
  open.reserve(s->streams.size());
  for (const auto& [msg, watch] : s->streams) open.push_back(msg);
  for (auto* msg : open)
    if (s->streams.count(msg)) push_to_stream(s, msg, text);
}

// libsoup wrote some of the stream's body to its socket.
void stream_wrote(SoupServerMessage* msg, guint written, gpointer data) {
  auto* s = static_cast<State*>(data);
  {
    std::lock_guard lock(s->held_mu);
    auto it = s->unwritten.find(msg);
    if (it == s->unwritten.end()) return;
    it->second.bytes -= std::min<std::size_t>(it->second.bytes, written);
    it->second.last_taken = core::clock().steady();
  }
  core::event_bytes_taken();
}

void handle_events_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (std::strcmp(path, "/events") != 0) {
    respond_error(msg, SOUP_STATUS_NOT_FOUND, "未知路径");
    return;
  }
  if (!check_peer(s, msg)) return;
  if (soup_server_message_get_method(msg) != SOUP_METHOD_GET) {
    respond_error(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "只接受 GET 请求");
    return;
  }
  const char* token = query ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
  if (!token || !same_secret(token, s->token)) {
    respond_error(msg, SOUP_STATUS_UNAUTHORIZED, "缺少或错误的访问令牌");
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  auto* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Content-Type", "text/event-stream; charset=utf-8");
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  g_object_ref(msg);
  s->streams.emplace(msg, watch_peer_close(s, msg));
  g_signal_connect(msg, "finished", G_CALLBACK(stream_closed), s);
  g_signal_connect(msg, "disconnected", G_CALLBACK(stream_closed), s);
  g_signal_connect(msg, "wrote-body-data", G_CALLBACK(stream_wrote), s);
  push_to_stream(s, msg, ": connected\n\n");
}

void handle_asset_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (!check_peer(s, msg)) return;
  const char* method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
    respond_error(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "只接受 GET 请求");
    return;
  }
  auto asset = app::serve_asset(*s->context->assets, path ? path : "/");
  if (!asset) {
    respond_error(msg, SOUP_STATUS_NOT_FOUND, "页面资源缺失");
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  auto* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
  if (asset->is_html) {
    auto policy = app::page_policy(*s->context->assets, asset->key, app::current_page_policy(s->context->csp_production));
    soup_message_headers_replace(h, "Content-Security-Policy", policy.c_str());
    soup_message_headers_replace(h, "Cache-Control", "no-cache");
  }
  std::string mime(asset->mime);
  soup_server_message_set_response(msg, mime.c_str(), SOUP_MEMORY_COPY, asset->body.data(), asset->body.size());
}

class StreamSink final : public core::EventSink {
 public:
  explicit StreamSink(State* s) : s_(s) {}
  void emit(std::string_view name, const core::Json& payload) override {
    std::string frame = event_frame(name, payload);
    const std::size_t size = frame.size();
    {
      std::lock_guard lock(s_->held_mu);
      if (s_->posted.bytes == 0) s_->posted.last_taken = core::clock().steady();
      s_->posted.bytes += size;
    }
    s_->post([s = s_, frame = std::move(frame), size] {
      push_to_all_streams(s, frame);
      {
        std::lock_guard lock(s->held_mu);
        s->posted.bytes -= size;
        s->posted.last_taken = core::clock().steady();
      }
      core::event_bytes_taken();
    });
  }
  std::size_t held_bytes() const override {
    const auto now = core::clock().steady();
    std::lock_guard lock(s_->held_mu);
    const auto counted = [&](const State::Unwritten& u) { return now - u.last_taken < core::kEventReaderStall ? u.bytes : 0; };
    std::size_t held = counted(s_->posted);
    for (const auto& [msg, u] : s_->unwritten) held += counted(u);
    return held;
  }

 private:
  State* s_;
};

// Channel messages go out on the event stream as "__channel__" events tagged with the channel
// number; the page that made the channel picks its own (channels are numbered per page at random).
class StreamChannels final : public core::ChannelSender {
 public:
  explicit StreamChannels(State* s) : s_(s) {}
  bool send(std::uint64_t channel, const core::Json& message) override {
    core::Json payload = core::Json::object({{"channel", core::Json(channel)}, {"message", message}});
    s_->post([s = s_, frame = event_frame("__channel__", payload)] { push_to_all_streams(s, frame); });
    return true;
  }

 private:
  State* s_;
};

}  // namespace

// A connection handed on without the token is served for this long at most: a client that sends
// a body slowly or never reads its answer gives its turn back then.
constexpr guint kUntrustedServeSeconds = 30;

// A connection handed on, counted by the gate until it ends.
struct HandedConnection {
  State* s;
  GSocketConnection* connection;  // not a reference: its end is what is watched
  GSocket* socket;                // the connection's, alive as long as it is
  std::optional<Origin> origin;   // without the token: whose budget its turn is from
  guint timer = 0;
  // Where its request ends in the connection's stream (bytes_taken); 0: not known, so it is not
  // kept after its answer.
  std::uint64_t request_end = 0;
};

namespace {

void ended_at_gate(State* s, std::optional<Origin> origin) {
  if (!s->gate) return;
  if (origin) s->gate->untrusted_ended(*origin);
  else s->gate->owner_ended();
}

void handed_gone(gpointer data, GObject*) {
  auto* u = static_cast<HandedConnection*>(data);
  if (u->timer) {
    if (GSource* src = g_main_context_find_source_by_id(u->s->ctx, u->timer)) g_source_destroy(src);
  }
  u->s->handed.erase(u->socket);
  ended_at_gate(u->s, u->origin);
  delete u;
}

// Counted until the connection object goes (libsoup drops it once the connection closed); one
// without the token is cut off after its time: a shut socket makes libsoup's pending read or write
// fail, and libsoup then closes the connection itself.
void track_handed(State* s, GSocketConnection* connection, GSocket* socket, std::optional<Origin> origin,
                  std::uint64_t request_end) {
  auto* u = new HandedConnection{s, connection, socket, origin, 0, request_end};
  s->handed[socket] = u;
  g_object_weak_ref(G_OBJECT(connection), handed_gone, u);
  if (!origin) return;
  GSource* timer = g_timeout_source_new_seconds(kUntrustedServeSeconds);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* u = static_cast<HandedConnection*>(data);
        u->timer = 0;
        g_socket_shutdown(u->socket, TRUE, TRUE, nullptr);
        return G_SOURCE_REMOVE;
      },
      u, nullptr);
  u->timer = g_source_attach(timer, s->ctx);
  g_source_unref(timer);
}

// Every connection the gate holds or the server serves is a descriptor, and a burst of the page's
// calls is thousands of them, where a desktop session's soft limit is often 1024: the soft limit
// goes up to the hard one (at most 65,536). Where the hard one is low, the gate takes no more
// connections at once than it leaves room for.
void raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  const rlim_t want = std::min<rlim_t>(files.rlim_max, 65536);
  if (files.rlim_cur >= want) return;
  files.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &files);
}

// How much of its stream a connection's readers have taken: what the kernel received less what it
// still holds (the end of the stream counts as one byte). Only this thread reads the socket, so
// what it holds only grows: the same amount held before and after the count read means nothing
// came in between. (Counted in either order alone, a next request that came in between was
// taken for bytes read ahead, and the connection ended under it.)
std::optional<std::uint64_t> bytes_taken(int fd) {
  for (int look = 0; look < 8; ++look) {
    int before = 0, after = 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::ioctl(fd, SIOCINQ, &before) != 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        ::ioctl(fd, SIOCINQ, &after) != 0 || before < 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
      return std::nullopt;
    if (before == after) return info.tcpi_bytes_received - static_cast<std::uint64_t>(before);
  }
  return std::nullopt;
}

// Main loop: gives a connection the gate let through to libsoup. `request_bytes`: its request's
// length as the gate read it (0: not known).
void adopt_connection(State* s, core::UniqueFd fd, std::optional<Origin> counted, std::size_t request_bytes) {
  // Taken before libsoup reads anything: where this request begins.
  const auto start = request_bytes ? bytes_taken(fd.get()) : std::nullopt;
  GSocket* socket = g_socket_new_from_fd(fd.get(), nullptr);
  if (!socket) {
    ended_at_gate(s, counted);
    return;
  }
  (void)fd.release();  // the socket owns it now
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
  GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
  if (local && remote) {
    g_object_set_data_full(G_OBJECT(remote), kSocketKey, g_object_ref(socket), g_object_unref);
    track_handed(s, connection, socket, counted, start ? *start + request_bytes : 0);
    if (!soup_server_accept_iostream(s->server, G_IO_STREAM(connection), local, remote, nullptr))
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  } else {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);  // the peer is gone already
    ended_at_gate(s, counted);
  }
  g_object_unref(connection);
  if (local) g_object_unref(local);
  if (remote) g_object_unref(remote);
  g_object_unref(socket);
}

// Whether the client and the answer leave the connection open (HTTP/1.1 without "close").
bool keeps_alive(SoupServerMessage* msg) {
  return soup_server_message_get_http_version(msg) == SOUP_HTTP_1_1 &&
         !soup_message_headers_header_contains(soup_server_message_get_request_headers(msg), "Connection", "close") &&
         !soup_message_headers_header_contains(soup_server_message_get_response_headers(msg), "Connection", "close");
}

// The answer has gone out whole: the connection goes back to the door, which holds it until its
// next request (libsoup would end it here, as it keeps connections only for listeners of its own,
// and between requests it would not notice its peer closing it). Not when the client or the
// answer said "close", nor an event stream, nor when libsoup took more of the stream than this
// request: that is a next request sent ahead, which sits in libsoup's buffer and would be lost,
// so the connection ends as its client must expect one may.
void keep_after_answer(SoupServerMessage* msg, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (!s->gate || s->streams.count(msg) || !keeps_alive(msg)) return;
  GSocket* socket = socket_of(msg);
  const auto it = socket ? s->handed.find(socket) : s->handed.end();
  if (it == s->handed.end()) return;
  const HandedConnection* u = it->second;
  const int fd = g_socket_get_fd(socket);
  if (u->request_end == 0 || bytes_taken(fd) != u->request_end) return;
  core::UniqueFd kept(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!kept) return;
  GIOStream* io = soup_server_message_steal_connection(msg);
  if (!io) return;
  s->gate->keep(std::move(kept), u->origin);
  // libsoup's descriptor goes with its stream (and the gate hears of the end as of any); the
  // door's copy keeps the connection.
  g_io_stream_close(io, nullptr, nullptr);
  g_object_unref(io);
}

}  // namespace

ServeShell::ServeShell(Options options) : s_(std::make_unique<State>()) {
  s_->options = std::move(options);
  s_->token = s_->options.token.empty() ? core::random_hex(32) : s_->options.token;
  s_->ctx = g_main_context_new();
  s_->loop = g_main_loop_new(s_->ctx, FALSE);
}

ServeShell::~ServeShell() {
  // Nothing more comes in; what was handed on and not yet taken is closed with the loop's context.
  if (s_->gate) s_->gate->stop();
  if (s_->sink) core::remove_event_sink(s_->sink.get());
  if (s_->ping_source) {
    if (GSource* src = g_main_context_find_source_by_id(s_->ctx, s_->ping_source)) g_source_destroy(src);
  }
  for (auto& [msg, watch] : s_->streams) {
    drop_watch(watch);
    g_signal_handlers_disconnect_by_data(msg, s_.get());
    g_object_unref(msg);
  }
  s_->streams.clear();
  if (s_->server) {
    soup_server_disconnect(s_->server);
    g_object_unref(s_->server);
  }
  // Any still referenced elsewhere must not call back into this state later.
  for (auto& [socket, u] : s_->handed) {
    g_object_weak_unref(G_OBJECT(u->connection), handed_gone, u);
    if (u->timer) {
      if (GSource* src = g_main_context_find_source_by_id(s_->ctx, u->timer)) g_source_destroy(src);
    }
    delete u;
  }
  g_main_loop_unref(s_->loop);
  g_main_context_unref(s_->ctx);
}

core::Status ServeShell::build(const app::AppContext& context, const core::CommandTable& commands) {
  s_->context = &context;
  s_->commands = &commands;
  g_main_context_push_thread_default(s_->ctx);
  // GTask makes a context of its own (a descriptor) when first used, at the first stream libsoup
  // closes asynchronously: made now, the served connections alone change what the program holds.
  g_type_ensure(G_TYPE_TASK);
  s_->server = soup_server_new("server-header", "zelvik", nullptr);
  // A connection outlives its answer for the next request, held by the door meanwhile (see
  // keep_after_answer); its client is told how long, so it does not send into one being closed.
  g_signal_connect(s_->server, "request-started", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer data) {
                     auto* s = static_cast<State*>(data);
                     const auto idle = std::chrono::duration_cast<std::chrono::seconds>(s->limits.kept_idle).count();
                     soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Keep-Alive",
                                                  ("timeout=" + std::to_string(idle)).c_str());
                     g_signal_connect(msg, "wrote-body", G_CALLBACK(keep_after_answer), s);
                   }),
                   s_.get());
  soup_server_add_early_handler(s_->server, "/invoke", early_invoke, s_.get(), nullptr);
  soup_server_add_handler(s_->server, "/invoke", handle_invoke_request, s_.get(), nullptr);
  soup_server_add_handler(s_->server, "/events", handle_events_request, s_.get(), nullptr);
  soup_server_add_handler(s_->server, nullptr, handle_asset_request, s_.get(), nullptr);
  State* s = s_.get();
  raise_descriptor_limit();
  auto gate = ConnectionGate::open(s_->options.port, s_->token, s_->limits,
                                   [s](int fd, std::optional<Origin> counted, std::size_t request_bytes) {
    // On its way to the main loop; closed if the loop never takes it.
    auto handed = std::make_shared<core::UniqueFd>(fd);
    s->post([s, handed, counted, request_bytes] { adopt_connection(s, std::move(*handed), counted, request_bytes); });
  });
  const bool ok = gate.has_value();
  if (ok) {
    s_->gate = std::move(*gate);
    s_->port = s_->gate->port();
    // A comment line now and then keeps idle streams open and finds dead ones.
    GSource* ping = g_timeout_source_new_seconds(15);
    g_source_set_callback(
        ping,
        [](gpointer p) -> gboolean {
          push_to_all_streams(static_cast<State*>(p), ": ping\n\n");
          return G_SOURCE_CONTINUE;
        },
        s_.get(), nullptr);
    s_->ping_source = g_source_attach(ping, s_->ctx);
    g_source_unref(ping);
  }
  g_main_context_pop_thread_default(s_->ctx);
  if (!ok) return core::with_context(gate.error(), "无法在 127.0.0.1:{} 上监听: {}", s_->options.port);
  s_->app->token = s_->token;
  s_->app->port = s_->port;
  s_->sink = std::make_shared<StreamSink>(s_.get());
  s_->channels = std::make_shared<StreamChannels>(s_.get());
  core::add_event_sink(s_->sink);
  core::log::info(kTarget, "本地页面服务已启动", {{"address", "http://" + s_->host() + "/"}});
  return {};
}

int ServeShell::run_event_loop() {
  g_main_context_push_thread_default(s_->ctx);
  GSource* quit_source = nullptr;
  if (auto fd = core::watch_quit_signals()) {
    quit_source = g_unix_fd_source_new(*fd, G_IO_IN);
    auto on_signal = +[](gint, GIOCondition, gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    };
    g_source_set_callback(quit_source, G_SOURCE_FUNC(on_signal), s_->loop, nullptr);
    g_source_attach(quit_source, s_->ctx);
  } else {
    core::log::error(kTarget, "无法接管退出信号", {{"error", fd.error().message}});
  }
  g_main_loop_run(s_->loop);
  if (quit_source) {
    g_source_destroy(quit_source);
    g_source_unref(quit_source);
  }
  g_main_context_pop_thread_default(s_->ctx);
  return 0;
}

void ServeShell::quit() { g_main_loop_quit(s_->loop); }

std::uint16_t ServeShell::port() const { return s_->port; }
std::string ServeShell::page_address() const { return "http://" + s_->host() + "/#token=" + s_->token; }

}  // namespace shell::serve
