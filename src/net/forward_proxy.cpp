#include "net/forward_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "net/tunnel.hpp"
#include "net/url.hpp"

namespace net {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "zelvik_work_lib::net::forward_proxy";
constexpr std::size_t kHeadMax = 64 * 1024;
// A connection holds its client, its destination and a pipe each way.
constexpr std::size_t kDescriptorsPerConnection = 6;
// Workers kept waiting for the next connection.
constexpr std::size_t kIdleWorkers = 8;
// Descriptors left to the rest of the program whatever the proxy holds.
constexpr rlim_t kDescriptorsKept = 256;

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  (void)::write(fd, &one, sizeof one);
}

void drain_fd(int fd) {
  std::uint64_t n = 0;
  (void)::read(fd, &n, sizeof n);
}

// The server's side of a tunnel: non-blocking, and each piece sent on at once as it came.
void prepare_server_socket(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::clock().steady()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

bool stopping(int stop_fd) {
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A short answer of the proxy's own, after which the connection ends. The client's socket buffer
// holds it whole; a client that reads nothing simply loses it.
void answer(int fd, int status, std::string_view reason) {
  const char* phrase = reason_phrase(status);
  const std::string body = std::string(reason) + "\n";
  const std::string text =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                  status, phrase ? phrase : "Error", body.size(), body);
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

enum class HeadRead { Ok, TooLarge, Closed, TimedOut, Stopped };

// Reads until the blank line that ends the head; `buf` then holds the head and whatever the
// client sent after it.
HeadRead read_head(int fd, int stop_fd, std::chrono::milliseconds limit, std::string& buf, std::size_t& head_end) {
  const auto deadline = core::clock().steady() + limit;
  char tmp[8192];
  for (;;) {
    if (const std::size_t at = buf.find("\r\n\r\n"); at != std::string::npos) {
      head_end = at + 4;
      return HeadRead::Ok;
    }
    if (buf.size() > kHeadMax) return HeadRead::TooLarge;
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    const int wait = remaining_ms(deadline);
    if (wait == 0) return HeadRead::TimedOut;
    const int r = ::poll(fds.data(), fds.size(), wait);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents) return HeadRead::Stopped;
    if (r <= 0) continue;
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return HeadRead::Closed;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
};

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
  });
}

std::optional<Head> parse_head(std::string_view text) {
  Head h;
  bool first = true;
  while (!text.empty()) {
    const std::size_t eol = text.find("\r\n");
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
    if (line.empty()) break;
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
    if (first) {
      first = false;
      const std::size_t a = line.find(' ');
      const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
      h.method = std::string(line.substr(0, a));
      h.target = std::string(line.substr(a + 1, b - a - 1));
      h.version = std::string(line.substr(b + 1));
      if (!is_token(h.method) || h.target.empty() || (h.version != "HTTP/1.1" && h.version != "HTTP/1.0"))
        return std::nullopt;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
    h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(core::trim(line.substr(colon + 1))));
  }
  if (first) return std::nullopt;
  return h;
}

struct Resolved {
  std::vector<sockaddr_storage> addresses;
  std::vector<std::string> texts;
};

// Every address the name resolves to; false when it does not resolve.
bool resolve(const std::string& host, int port, Resolved& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    else if (ai->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
    out.addresses.push_back(ss);
    out.texts.emplace_back(text);
  }
  return !out.texts.empty();
}

// A connection to one checked address; none with errno's text in *why.
core::UniqueFd connect_to(const sockaddr_storage& ss, int stop_fd, std::chrono::milliseconds limit, std::string* why) {
  core::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    *why = core::errno_text(errno);
    return {};
  }
  const socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    *why = core::errno_text(errno);
    return {};
  }
  const auto deadline = core::clock().steady() + limit;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd.get(), POLLOUT, 0}, pollfd{stop_fd, POLLIN, 0}};
    const int wait = remaining_ms(deadline);
    if (wait == 0) {
      *why = "连接超时";
      return {};
    }
    const int r = ::poll(fds.data(), fds.size(), wait);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents) {
      *why = "代理正在停止";
      return {};
    }
    if (r <= 0) continue;
    int err = 0;
    socklen_t n = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &n);
    if (err != 0) {
      *why = core::errno_text(err);
      return {};
    }
    return fd;
  }
}

// One direction of a tunnel: what the proxy itself has to say first, then the bytes read from
// `from`, which wait in a pipe (kernel pages moved by splice, never copied through the program)
// until `to` takes them.
struct Way {
  int from = -1, to = -1;
  std::string first;
  core::UniqueFd pipe_out, pipe_in;  // read end, write end
  std::size_t in_pipe = 0;
  bool eof = false;
  bool shut = false;

  bool open_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    pipe_out.reset(p[0]);
    pipe_in.reset(p[1]);
    const int size = ::fcntl(p[1], F_GETPIPE_SZ);
    capacity = size > 0 ? static_cast<std::size_t>(size) : 4096;
    return true;
  }
  bool pending() const { return !first.empty() || in_pipe > 0; }
  bool may_read() const { return !eof && in_pipe < capacity; }
  // False once the tunnel is broken (a reset, a peer gone).
  bool read() {
    const ssize_t n = ::splice(from, nullptr, pipe_in.get(), nullptr, capacity - in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) in_pipe += static_cast<std::size_t>(n);
    else if (n == 0) eof = true;
    else if (errno != EAGAIN && errno != EINTR) return false;
    return true;
  }
  bool write() {
    if (!first.empty()) {
      const ssize_t n = ::send(to, first.data(), first.size(), MSG_NOSIGNAL);
      if (n > 0) first.erase(0, static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!first.empty()) return true;
    }
    if (in_pipe == 0) return true;
    const ssize_t n = ::splice(pipe_out.get(), nullptr, to, nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) in_pipe -= static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    return true;
  }

  std::size_t capacity = 0;
};

// Carries bytes both ways until each side has ended its sending (or one breaks, or the proxy
// stops).
void tunnel(Way& up, Way& down, int stop_fd) {
  const int client = up.from, server = down.from;
  const auto wants = [](const Way& in, const Way& out) {
    short e = 0;
    if (in.may_read()) e |= POLLIN;
    if (out.pending()) e |= POLLOUT;
    return e;
  };
  for (;;) {
    for (Way* w : {&up, &down}) {
      if (w->eof && !w->pending() && !w->shut) {
        ::shutdown(w->to, SHUT_WR);
        w->shut = true;
      }
    }
    if (up.shut && down.shut) return;
    const short ce = wants(up, down), se = wants(down, up);
    // A side with nothing to do is left out, so a peer that hung up cannot spin the loop; but a
    // client that ended its sending stays in: one that went away whole (not one that only shut
    // its sending) shows as a hang-up, and ends the tunnel even while the server stays silent.
    const bool watch_client = ce != 0 || up.eof;
    std::array<pollfd, 3> fds{pollfd{watch_client ? client : -1, ce, 0}, pollfd{se ? server : -1, se, 0},
                              pollfd{stop_fd, POLLIN, 0}};
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[2].revents) return;
    if (up.eof && (fds[0].revents & (POLLHUP | POLLERR))) return;
    // Reads on the side that became readable, then every pending write: a write whose socket is
    // full says so with EAGAIN and waits for POLLOUT.
    if (up.may_read() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !up.read()) return;
    if (down.may_read() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !down.read()) return;
    if (up.pending() && !up.write()) return;
    if (down.pending() && !down.write()) return;
  }
}

bool hop_by_hop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization", "Proxy-Authenticate",
                             "TE", "Trailer", "Upgrade"})
    if (core::ascii_iequals(name, h)) return true;
  return false;
}

// The connection to the destination, or the answer the client gets instead (status and reason).
struct Opened {
  core::UniqueFd fd;
  int status = 0;
  std::string reason;
};

Opened open_destination(const ProxyDestination& dest, int stop_fd, const ForwardProxy::Options& options) {
  Resolved resolved;
  const bool found = resolve(dest.host, dest.port, resolved);
  for (const auto& text : resolved.texts) {
    std::optional<std::string> refused =
        options.refusal ? options.refusal(text, dest.port) : std::optional<std::string>("目标地址不允许访问: " + text);
    if (refused) return {{}, 403, std::move(*refused)};
  }
  const std::optional<Proxy> upstream = options.upstream ? options.upstream() : std::nullopt;
  if (upstream) {
    // The upstream may see names this side cannot, and would resolve them unchecked.
    if (!found) return {{}, 403, "无法解析主机名，不交给上游代理: " + dest.host};
    // Asked for the checked address, never the name: it cannot resolve the name differently.
    std::string why;
    for (const auto& address : resolved.texts) {
      if (stopping(stop_fd)) break;
      auto fd = open_proxy_tunnel(*upstream, address, dest.port, options.connect_limit);
      if (fd) return {core::UniqueFd(*fd), 0, {}};
      why = fd.error().message;
    }
    return {{}, 502, "上游代理连接失败: " + why};
  }
  if (!found) return {{}, 502, "无法解析主机名: " + dest.host};
  std::string why;
  for (const auto& ss : resolved.addresses) {
    if (stopping(stop_fd)) break;
    if (auto fd = connect_to(ss, stop_fd, options.connect_limit, &why)) return {std::move(fd), 0, {}};
  }
  return {{}, 502, fmt::format("无法连接目标 {}:{}: {}", dest.host, dest.port, why)};
}

void handle_connection(int client, int stop_fd, const ForwardProxy::Options& options, std::string_view entrance) {
  std::string buf;
  std::size_t head_end = 0;
  switch (read_head(client, stop_fd, options.head_limit, buf, head_end)) {
    case HeadRead::Ok: break;
    case HeadRead::TooLarge: answer(client, 431, "请求头过大"); return;
    case HeadRead::TimedOut:
      core::log::info(kLog, "代理断开未按时发完请求头的连接",
                      {{"entrance", std::string(entrance)}, {"limit_ms", static_cast<std::int64_t>(options.head_limit.count())}});
      answer(client, 408, "请求头超时");
      return;
    case HeadRead::Closed:
    case HeadRead::Stopped: return;
  }
  const auto head = parse_head(std::string_view(buf).substr(0, head_end));
  if (!head) {
    answer(client, 400, "请求无效");
    return;
  }
  Way up, down;
  if (!up.open_pipe() || !down.open_pipe()) {
    answer(client, 503, "代理资源不足");
    return;
  }
  up.from = down.to = client;
  up.first = buf.substr(head_end);
  if (head->method == "CONNECT") {
    const auto dest = parse_proxy_authority(head->target);
    if (!dest) {
      answer(client, 400, "CONNECT 目标无效");
      return;
    }
    Opened o = open_destination(*dest, stop_fd, options);
    if (!o.fd) {
      answer(client, o.status, o.reason);
      return;
    }
    const core::UniqueFd server = std::move(o.fd);
    prepare_server_socket(server.get());
    up.to = down.from = server.get();
    down.first = "HTTP/1.1 200 Connection established\r\n\r\n";
    tunnel(up, down, stop_fd);
    return;
  }
  // Plain HTTP: an absolute http URL, sent on in origin form for this one request.
  auto url = parse_url(head->target);
  if (!url || url->scheme != "http" || url->host.empty() || !url->username.empty() || !url->password.empty()) {
    answer(client, 400, "只转发 http:// 绝对地址的请求（https 请用 CONNECT）");
    return;
  }
  std::string host = url->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const ProxyDestination dest{host, url->port ? *url->port : 80};
  Opened o = open_destination(dest, stop_fd, options);
  if (!o.fd) {
    answer(client, o.status, o.reason);
    return;
  }
  const core::UniqueFd server = std::move(o.fd);
  prepare_server_socket(server.get());
  std::string out = fmt::format("{} {}{} {}\r\n", head->method, url->path.empty() ? "/" : url->path,
                                url->query ? "?" + *url->query : "", head->version);
  bool has_host = false;
  for (const auto& [k, v] : head->headers) {
    if (hop_by_hop(k)) continue;
    if (core::ascii_iequals(k, "Host")) has_host = true;
    out += k + ": " + v + "\r\n";
  }
  if (!has_host) out += "Host: " + url->host + (url->port ? ":" + std::to_string(*url->port) : "") + "\r\n";
  out += "Connection: close\r\n\r\n";
  up.first = out + up.first;
  up.to = down.from = server.get();
  tunnel(up, down, stop_fd);
}

// What the process may still open beside the rest of the program, in connections.
std::size_t descriptor_budget() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const rlim_t spare = files.rlim_cur > 2 * kDescriptorsKept ? files.rlim_cur - kDescriptorsKept : files.rlim_cur / 2;
  return std::max<std::size_t>(1, static_cast<std::size_t>(spare) / kDescriptorsPerConnection);
}

}  // namespace

std::optional<ProxyDestination> parse_proxy_authority(std::string_view authority) {
  std::string_view host, port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  if (host.find_first_of(std::string_view(" \t/\\@?#%\0", 10)) != std::string_view::npos) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
  return ProxyDestination{std::string(host), value};
}

namespace {

struct Entrance {
  std::string key;
  fs::path path;
  core::UniqueFd listen;
  core::UniqueFd ended;  // signalled when the entrance closes or the proxy stops: its connections end
  std::size_t share = 0;
  std::atomic<std::size_t> live{0};
  std::atomic<bool> said_full{false};  // the log line of a full share, once per entrance
};

}  // namespace

struct ForwardProxy::State {
  Options options;
  std::size_t max_connections = 0;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Entrance>, std::less<>> entrances;  // under mu
  bool stopped = false;                                                      // under mu
  std::atomic<std::size_t> live{0};
  core::UniqueFd wake;  // the entrances changed
};

ForwardProxy::ForwardProxy(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->max_connections = std::min(state_->options.max_connections, descriptor_budget());
  state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

ForwardProxy::~ForwardProxy() {
  std::lock_guard lock(state_->mu);
  for (auto& [key, e] : state_->entrances) {
    signal_fd(e->ended.get());
    ::unlink(e->path.c_str());
  }
  state_->entrances.clear();
}

core::Result<void> ForwardProxy::open_entrance(const std::string& key, const fs::path& socket_path,
                                               std::optional<std::size_t> share) {
  sockaddr_un a{};
  if (socket_path.native().size() >= sizeof a.sun_path) return core::fail("代理套接字路径过长");
  auto e = std::make_shared<Entrance>();
  e->key = key;
  e->share = share.value_or(state_->options.entrance_share);
  e->path = socket_path;
  e->listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  e->ended.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (e->listen.get() < 0 || e->ended.get() < 0) return core::fail(core::errno_text(errno));
  std::lock_guard lock(state_->mu);
  if (state_->entrances.contains(key)) return core::fail("代理入口已打开: " + key);
  ::unlink(socket_path.c_str());
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, socket_path.c_str(), socket_path.native().size());
  if (::bind(e->listen.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(e->listen.get(), 128) != 0)
    return core::fail(core::errno_text(errno));
  if (state_->stopped) signal_fd(e->ended.get());
  state_->entrances.emplace(key, std::move(e));
  signal_fd(state_->wake.get());
  return {};
}

bool ForwardProxy::close_entrance(std::string_view key) {
  std::lock_guard lock(state_->mu);
  const auto it = state_->entrances.find(key);
  if (it == state_->entrances.end()) return false;
  // The listening descriptor itself closes with the last holder: the accept loop may be polling it.
  ::unlink(it->second->path.c_str());
  signal_fd(it->second->ended.get());
  state_->entrances.erase(it);
  signal_fd(state_->wake.get());
  return true;
}

std::size_t ForwardProxy::live_connections() const { return state_->live.load(); }

std::size_t ForwardProxy::live_connections(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->entrances.find(key);
  return it == state_->entrances.end() ? 0 : it->second->live.load();
}

std::size_t ForwardProxy::max_connections() const { return state_->max_connections; }

void ForwardProxy::serve(std::stop_token stop) {
  State& s = *state_;
  const core::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const core::UniqueFd done_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop_fd.get() < 0 || done_fd.get() < 0 || s.wake.get() < 0) return;
  std::stop_callback on_stop(stop, [&] { signal_fd(stop_fd.get()); });
  // Connections are handed to waiting workers; a worker that finishes one waits for the next,
  // up to kIdleWorkers of them: a thread started per connection costs its start, and on a busy
  // machine a wait for a processor, on every request.
  struct Job {
    std::shared_ptr<Entrance> entrance;
    core::UniqueFd fd;
  };
  struct Worker {
    std::thread thread;
    bool finished = false;  // under pool_mu
  };
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<Job> jobs;     // under pool_mu
  std::size_t waiting = 0;  // workers waiting for a job, under pool_mu
  bool ending = false;      // under pool_mu
  std::list<Worker> workers;
  const auto work = [&](Worker& self) {
    std::unique_lock lock(pool_mu);
    for (;;) {
      ++waiting;
      pool_cv.wait(lock, [&] { return ending || !jobs.empty(); });
      --waiting;
      if (ending) break;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      handle_connection(job.fd.get(), job.entrance->ended.get(), s.options, job.entrance->key);
      job.fd.reset();
      --job.entrance->live;
      --s.live;
      job.entrance.reset();
      lock.lock();
      if (waiting >= kIdleWorkers) break;
    }
    self.finished = true;
    lock.unlock();
    signal_fd(done_fd.get());
  };
  const auto reap = [&](bool all) {
    std::list<Worker> done;
    {
      std::lock_guard lock(pool_mu);
      for (auto it = workers.begin(); it != workers.end();) {
        const auto next = std::next(it);
        if (all || it->finished) done.splice(done.end(), workers, it);
        it = next;
      }
    }
    for (auto& w : done) w.thread.join();
  };
  const auto admit = [&](const std::shared_ptr<Entrance>& e, core::UniqueFd c) {
    if (e->live.load() >= e->share) {
      if (!e->said_full.exchange(true))
        core::log::warn(kLog, "代理入口的连接数已满", {{"entrance", e->key}, {"share", static_cast<std::int64_t>(e->share)}});
      answer(c.get(), 503, fmt::format("代理连接数已满：本沙箱已有 {} 个连接", e->share));
      return;
    }
    if (s.live.load() >= s.max_connections) {
      core::log::warn(kLog, "代理的连接总数已满", {{"entrance", e->key},
                                                   {"max", static_cast<std::int64_t>(s.max_connections)}});
      answer(c.get(), 503, "代理连接数已满");
      return;
    }
    ++e->live;
    ++s.live;
    std::lock_guard lock(pool_mu);
    jobs.push_back({e, std::move(c)});
    if (waiting >= jobs.size()) {
      pool_cv.notify_one();
      return;
    }
    try {
      Worker& w = workers.emplace_back();
      w.thread = std::thread([&work, &w] { work(w); });
    } catch (const std::exception&) {
      workers.pop_back();
      // No worker took it: the lock is still held.
      const core::UniqueFd refused = std::move(jobs.back().fd);
      jobs.pop_back();
      --e->live;
      --s.live;
      answer(refused.get(), 503, "代理资源不足");
    }
  };
  bool out_of_descriptors = false;
  while (!stop.stop_requested()) {
    std::vector<std::shared_ptr<Entrance>> open;
    {
      std::lock_guard lock(s.mu);
      for (const auto& [key, e] : s.entrances) open.push_back(e);
    }
    std::vector<pollfd> fds{pollfd{stop_fd.get(), POLLIN, 0}, pollfd{s.wake.get(), POLLIN, 0},
                            pollfd{done_fd.get(), POLLIN, 0}};
    for (const auto& e : open) fds.push_back(pollfd{out_of_descriptors ? -1 : e->listen.get(), POLLIN, 0});
    // With no descriptor left, a waiting connection would wake the loop at once again: the
    // entrances rest until a connection ends, or a moment passes.
    if (::poll(fds.data(), fds.size(), out_of_descriptors ? 100 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out_of_descriptors = false;
    if (fds[0].revents) break;
    if (fds[1].revents) drain_fd(s.wake.get());
    if (fds[2].revents) {
      drain_fd(done_fd.get());
      reap(false);
    }
    // One connection an entrance a round, so a busy entrance does not hold the others back.
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (!(fds[3 + i].revents & POLLIN)) continue;
      core::UniqueFd c(::accept4(open[i]->listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (c) admit(open[i], std::move(c));
      else if (errno == EMFILE || errno == ENFILE) out_of_descriptors = true;
    }
  }
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
    for (const auto& [key, e] : s.entrances) signal_fd(e->ended.get());
  }
  {
    std::lock_guard lock(pool_mu);
    ending = true;
    for (Job& job : jobs) {
      job.fd.reset();
      --job.entrance->live;
      --s.live;
    }
    jobs.clear();
  }
  pool_cv.notify_all();
  reap(true);
}

}  // namespace net
