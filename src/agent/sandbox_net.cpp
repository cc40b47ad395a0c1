#include "agent/sandbox_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/web_access.hpp"
#include "core/background.hpp"
#include "core/clock.hpp"
#include "core/strings.hpp"
#include "net/tunnel.hpp"
#include "net/url.hpp"
#include "settings/config.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeadMax = 64 * 1024;
constexpr std::size_t kTunnelBuffer = 64 * 1024;

struct Allowance {
  std::mutex mu;
  std::set<int> ports;
};
Allowance& allowance() {
  static Allowance a;
  return a;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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
  const char* phrase = net::reason_phrase(status);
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

// A connection to one checked address; -1 with errno's text in *why.
int connect_to(const sockaddr_storage& ss, int stop_fd, std::chrono::milliseconds limit, std::string* why) {
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    *why = core::errno_text(errno);
    return -1;
  }
  const socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    *why = core::errno_text(errno);
    return -1;
  }
  const auto deadline = core::clock().steady() + limit;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd.get(), POLLOUT, 0}, pollfd{stop_fd, POLLIN, 0}};
    const int wait = remaining_ms(deadline);
    if (wait == 0) {
      *why = "连接超时";
      return -1;
    }
    const int r = ::poll(fds.data(), fds.size(), wait);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents) {
      *why = "代理正在停止";
      return -1;
    }
    if (r <= 0) continue;
    int err = 0;
    socklen_t n = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &n);
    if (err != 0) {
      *why = core::errno_text(err);
      return -1;
    }
    return fd.release();
  }
}

// Carries bytes both ways until each side has ended its sending (or one breaks, or the proxy
// stops). `to_server` and `to_client` are sent first.
void tunnel(int client, int server, int stop_fd, std::string to_server, std::string to_client) {
  struct Way {
    int from, to;
    std::string buf;
    bool eof = false;
    bool shut = false;
  };
  Way up{client, server, std::move(to_server)}, down{server, client, std::move(to_client)};
  char tmp[kTunnelBuffer];
  const auto wants = [](const Way& in, const Way& out) {
    short e = 0;
    if (!in.eof && in.buf.size() < kTunnelBuffer) e |= POLLIN;
    if (!out.buf.empty()) e |= POLLOUT;
    return e;
  };
  for (;;) {
    for (Way* w : {&up, &down}) {
      if (w->eof && w->buf.empty() && !w->shut) {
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
    const std::array<std::pair<Way*, short>, 2> ways{std::pair{&up, fds[0].revents}, std::pair{&down, fds[1].revents}};
    for (const auto& [w, in] : ways) {
      if (!w->eof && w->buf.size() < kTunnelBuffer && (in & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(w->from, tmp, std::min(sizeof tmp, kTunnelBuffer - w->buf.size()), 0);
        if (n > 0) {
          w->buf.append(tmp, static_cast<std::size_t>(n));
        } else if (n == 0) {
          w->eof = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          return;  // reset: nothing more to carry either way
        }
      }
      if (!w->buf.empty()) {  // sent on at once; a full socket says so with EAGAIN
        const ssize_t n = ::send(w->to, w->buf.data(), w->buf.size(), MSG_NOSIGNAL);
        if (n > 0) {
          w->buf.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          return;
        }
      }
    }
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
  int fd = -1;
  int status = 0;
  std::string reason;
};

Opened open_destination(const ProxyDestination& dest, int stop_fd, const SandboxProxy::Options& options) {
  Resolved resolved;
  const bool found = resolve(dest.host, dest.port, resolved);
  for (const auto& text : resolved.texts)
    if (auto refused = sandbox_proxy_refusal(text, dest.port)) return {-1, 403, *refused};
  const std::optional<net::Proxy> upstream = options.upstream ? options.upstream() : std::nullopt;
  if (upstream) {
    // A name that does not resolve here is left to the upstream, which may see names we cannot.
    const std::optional<std::string> pinned = found ? std::optional<std::string>(resolved.texts.front()) : std::nullopt;
    auto fd = net::open_proxy_tunnel(*upstream, dest.host, dest.port, options.connect_limit, pinned);
    if (!fd) return {-1, 502, "上游代理连接失败: " + fd.error().message};
    return {*fd, 0, {}};
  }
  if (!found) return {-1, 502, "无法解析主机名: " + dest.host};
  std::string why;
  for (const auto& ss : resolved.addresses) {
    if (stopping(stop_fd)) break;
    if (const int fd = connect_to(ss, stop_fd, options.connect_limit, &why); fd >= 0) return {fd, 0, {}};
  }
  return {-1, 502, fmt::format("无法连接目标 {}:{}: {}", dest.host, dest.port, why)};
}

void handle_connection(int client, int stop_fd, const SandboxProxy::Options& options) {
  std::string buf;
  std::size_t head_end = 0;
  switch (read_head(client, stop_fd, options.head_limit, buf, head_end)) {
    case HeadRead::Ok: break;
    case HeadRead::TooLarge: answer(client, 431, "请求头过大"); return;
    case HeadRead::TimedOut: answer(client, 408, "请求头超时"); return;
    case HeadRead::Closed:
    case HeadRead::Stopped: return;
  }
  const auto head = parse_head(std::string_view(buf).substr(0, head_end));
  if (!head) {
    answer(client, 400, "请求无效");
    return;
  }
  std::string rest = buf.substr(head_end);
  if (head->method == "CONNECT") {
    const auto dest = parse_proxy_authority(head->target);
    if (!dest) {
      answer(client, 400, "CONNECT 目标无效");
      return;
    }
    Opened o = open_destination(*dest, stop_fd, options);
    if (o.fd < 0) {
      answer(client, o.status, o.reason);
      return;
    }
    Fd server(o.fd);
    prepare_server_socket(server.get());
    tunnel(client, server.get(), stop_fd, std::move(rest), "HTTP/1.1 200 Connection established\r\n\r\n");
    return;
  }
  // Plain HTTP: an absolute http URL, sent on in origin form for this one request.
  auto url = net::parse_url(head->target);
  if (!url || url->scheme != "http" || url->host.empty() || !url->username.empty() || !url->password.empty()) {
    answer(client, 400, "只转发 http:// 绝对地址的请求（https 请用 CONNECT）");
    return;
  }
  std::string host = url->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const ProxyDestination dest{host, url->port ? *url->port : 80};
  Opened o = open_destination(dest, stop_fd, options);
  if (o.fd < 0) {
    answer(client, o.status, o.reason);
    return;
  }
  Fd server(o.fd);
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
  tunnel(client, server.get(), stop_fd, out + rest, {});
}

bool loopback_port_allowed(int port) {
  std::lock_guard lock(allowance().mu);
  return allowance().ports.contains(port);
}

struct ProgramProxy {
  std::mutex mu;
  bool tried = false;
  std::optional<fs::path> socket;
};
ProgramProxy& program_proxy() {
  static ProgramProxy p;
  return p;
}

}  // namespace

std::optional<fs::path> program_proxy_socket() {
  auto& pp = program_proxy();
  std::lock_guard lock(pp.mu);
  if (pp.tried) return pp.socket;
  pp.tried = true;
  fs::path base;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && ::access(run, W_OK) == 0) base = run;
  else base = fs::temp_directory_path();
  // Named by the process, so a restart in place (the same pid after exec, which skips the stop
  // at exit) takes over its own folder instead of leaving one behind; one that is not ours and
  // private is never used.
  fs::path dir = base / fmt::format("zelvik-net-{}", ::getpid());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    struct stat st{};
    const bool ours = errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                      st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    if (!ours) {
      std::string templ = (base / "zelvik-net-XXXXXX").string();
      if (!::mkdtemp(templ.data())) return std::nullopt;
      dir = templ;
    }
  }
  SandboxProxy::Options options;
  options.upstream = configured_upstream_proxy;
  auto proxy = SandboxProxy::listen(dir / "proxy.sock", options);
  if (!proxy) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return std::nullopt;
  }
  std::shared_ptr<SandboxProxy> shared(std::move(*proxy));
  const fs::path socket = shared->socket_path();
  const bool started = core::start_background_thread("zv-net-proxy", [shared, dir](std::stop_token stop) mutable {
    shared->serve(stop);
    shared.reset();  // removes the socket
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  if (!started) return std::nullopt;
  pp.socket = socket;
  return pp.socket;
}


std::optional<std::string> sandbox_proxy_refusal(std::string_view address, int port) {
  if (is_public_address(address)) return std::nullopt;
  if (address == "127.0.0.1" && loopback_port_allowed(port)) return std::nullopt;
  return fmt::format("目标地址不允许访问: {}", address);
}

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

core::Result<std::unique_ptr<SandboxProxy>> SandboxProxy::listen(const fs::path& socket_path, Options options) {
  sockaddr_un a{};
  if (socket_path.native().size() >= sizeof a.sun_path) return core::fail("代理套接字路径过长");
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return core::fail(core::errno_text(errno));
  ::unlink(socket_path.c_str());
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, socket_path.c_str(), socket_path.native().size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 128) != 0)
    return core::fail(core::errno_text(errno));
  return std::unique_ptr<SandboxProxy>(new SandboxProxy(socket_path, fd.release(), std::move(options)));
}

SandboxProxy::SandboxProxy(fs::path path, int fd, Options options)
    : path_(std::move(path)), listen_fd_(fd), options_(std::move(options)) {}

SandboxProxy::~SandboxProxy() {
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

void SandboxProxy::serve(std::stop_token stop) {
  const Fd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const Fd done_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop_fd.get() < 0 || done_fd.get() < 0) return;
  const auto signal = [](int fd) {
    const std::uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
  };
  std::stop_callback on_stop(stop, [&] { signal(stop_fd.get()); });
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Worker> workers;
  const auto reap = [&](bool all) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (all || it->finished->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (!stop.stop_requested()) {
    std::array<pollfd, 3> fds{pollfd{listen_fd_, POLLIN, 0}, pollfd{stop_fd.get(), POLLIN, 0},
                              pollfd{done_fd.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[2].revents) {
      std::uint64_t n = 0;
      (void)::read(done_fd.get(), &n, sizeof n);
      reap(false);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    if (live_.load() >= options_.max_connections) {
      answer(c, 503, "代理连接数已满");
      ::close(c);
      continue;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    ++live_;
    try {
      std::thread t([this, c, finished, stop_raw = stop_fd.get(), done_raw = done_fd.get(), signal] {
        handle_connection(c, stop_raw, options_);
        ::close(c);
        --live_;
        finished->store(true);
        signal(done_raw);
      });
      workers.push_back({std::move(t), std::move(finished)});
    } catch (const std::exception&) {
      --live_;
      ::close(c);
    }
  }
  signal(stop_fd.get());
  reap(true);
}

std::optional<net::Proxy> configured_upstream_proxy() {
  const settings::ZelvikConfig cfg = settings::load_global_config();
  const auto& proxy = cfg.general.network_proxy;
  if (!proxy.enabled || core::is_blank(proxy.proxy_url)) return std::nullopt;
  std::string url(core::trim(proxy.proxy_url));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return net::Proxy{url, ""};
}

namespace sandbox_net_testing {
void allow_loopback_port(int port) {
  std::lock_guard lock(allowance().mu);
  allowance().ports.insert(port);
}
void clear_loopback_ports() {
  std::lock_guard lock(allowance().mu);
  allowance().ports.clear();
}
}  // namespace sandbox_net_testing

}  // namespace agent
