#include "net/forward_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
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
#include <functional>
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

// Each piece sent on at once, as it came.
void send_at_once(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The server's side of a tunnel made by another (the upstream's): non-blocking.
void prepare_server_socket(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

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

// recv that also takes the descriptors sent along (SCM_RIGHTS): the first lands in `handed`,
// any other is closed.
ssize_t recv_with_descriptor(int fd, char* data, std::size_t size, core::UniqueFd& handed) {
  iovec iov{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (!handed) handed.reset(got);
      else ::close(got);
    }
  }
  return n;
}

// Reads until the blank line that ends the head; `buf` then holds the head and whatever the
// client sent after it. With `handed`, a descriptor sent along lands there.
HeadRead read_head(int fd, int stop_fd, std::chrono::milliseconds limit, std::string& buf, std::size_t& head_end,
                   core::UniqueFd* handed) {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // from the first wait: most heads are there
  char tmp[8192];
  for (;;) {
    if (const std::size_t at = buf.find("\r\n\r\n"); at != std::string::npos) {
      head_end = at + 4;
      return HeadRead::Ok;
    }
    if (buf.size() > kHeadMax) return HeadRead::TooLarge;
    // Read first: the head is often there already when the connection is taken.
    const ssize_t n = handed ? recv_with_descriptor(fd, tmp, sizeof tmp, *handed) : ::recv(fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf.append(tmp, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return HeadRead::Closed;
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    if (!deadline) deadline = core::clock().steady() + limit;
    const int wait = remaining_ms(*deadline);
    if (wait == 0) return HeadRead::TimedOut;
    if (::poll(fds.data(), fds.size(), wait) > 0 && fds[1].revents) return HeadRead::Stopped;
  }
}

// The parts of a request head, as views into the text it was parsed from.
struct Head {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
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
  h.headers.reserve(16);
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
      h.method = line.substr(0, a);
      h.target = line.substr(a + 1, b - a - 1);
      h.version = line.substr(b + 1);
      if (!is_token(h.method) || h.target.empty() || (h.version != "HTTP/1.1" && h.version != "HTTP/1.0"))
        return std::nullopt;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
    h.headers.emplace_back(line.substr(0, colon), core::trim(line.substr(colon + 1)));
  }
  if (first) return std::nullopt;
  return h;
}

struct Resolved {
  std::vector<sockaddr_storage> addresses;
  std::vector<std::string> texts;
};

// An IPv4 address in dotted decimal, as inet_ntop writes it, without its printf machinery (the
// slowest part of judging a numeric destination on a cold cache).
void ipv4_text(const in_addr& a, char (&text)[INET6_ADDRSTRLEN]) {
  const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  char* at = text;
  for (int i = 0; i < 4; ++i) {
    if (b[i] >= 100) *at++ = static_cast<char>('0' + b[i] / 100);
    if (b[i] >= 10) *at++ = static_cast<char>('0' + b[i] / 10 % 10);
    *at++ = static_cast<char>('0' + b[i] % 10);
    *at++ = i < 3 ? '.' : '\0';
  }
}

// Every address the name resolves to; false when it does not resolve. An address written as one
// is taken as it is, without asking the resolver.
bool resolve(const std::string& host, int port, Resolved& out) {
  sockaddr_storage numeric{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&numeric);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&numeric);
  char text[INET6_ADDRSTRLEN] = {0};
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    ipv4_text(v4->sin_addr, text);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    numeric = {};
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  }
  if (text[0] != 0) {
    out.addresses.push_back(numeric);
    out.texts.emplace_back(text);
    return true;
  }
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

// A connection to one checked address; none with errno's text in *why. With `first`, as much of
// it as the connection takes is sent at once and taken off it: a loopback connection is made
// within connect() itself, and a send that goes through says so without a wait for it.
core::UniqueFd connect_to(const sockaddr_storage& ss, int stop_fd, std::chrono::milliseconds limit, std::string* why,
                          std::string* first) {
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
  if (first && !first->empty()) {
    // A socket still connecting takes nothing (EAGAIN); one that failed says why.
    const ssize_t n = ::send(fd.get(), first->data(), first->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      first->erase(0, static_cast<std::size_t>(n));
      return fd;
    }
    if (errno != EAGAIN && errno != EINTR) {
      *why = core::errno_text(errno);
      return {};
    }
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
    // Writable and nothing else: connected (a failed connect also shows POLLERR or POLLHUP).
    if (fds[0].revents == POLLOUT) return fd;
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

// A pipe of a tunnel's direction. A thread keeps the empty pipes of its last connection for its
// next (two pipes made per connection otherwise).
struct Pipe {
  core::UniqueFd out, in;  // read end, write end
  std::size_t capacity = 0;
};
thread_local std::vector<Pipe> kept_pipes;

// One direction of a tunnel: what the proxy itself has to say first, then the bytes read from
// `from`, which wait in a pipe (kernel pages moved by splice, never copied through the program)
// until `to` takes them.
struct Way {
  int from = -1, to = -1;
  std::string first;
  Pipe pipe;
  std::size_t in_pipe = 0;
  bool eof = false;
  bool shut = false;

  Way() = default;
  Way(const Way&) = delete;
  Way& operator=(const Way&) = delete;
  ~Way() {
    if (pipe.in && in_pipe == 0 && kept_pipes.size() < 2) kept_pipes.push_back(std::move(pipe));
  }
  bool open_pipe() {
    if (!kept_pipes.empty()) {
      pipe = std::move(kept_pipes.back());
      kept_pipes.pop_back();
      return true;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    pipe.out.reset(p[0]);
    pipe.in.reset(p[1]);
    const int size = ::fcntl(p[1], F_GETPIPE_SZ);
    pipe.capacity = size > 0 ? static_cast<std::size_t>(size) : 4096;
    return true;
  }
  bool pending() const { return !first.empty() || in_pipe > 0; }
  bool may_read() const { return !eof && in_pipe < pipe.capacity; }
  // False once the tunnel is broken (a reset, a peer gone).
  bool read() {
    const ssize_t n = ::splice(from, nullptr, pipe.in.get(), nullptr, pipe.capacity - in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
    const ssize_t n = ::splice(pipe.out.get(), nullptr, to, nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) in_pipe -= static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    return true;
  }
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
  // What the proxy has to say goes at once: a socket just connected takes it. The first piece
  // on a connection is never held back for an acknowledgement, so the server's side is told
  // to send every piece at once only after it, off the request's way.
  if (up.pending() && !up.write()) return;
  if (down.pending() && !down.write()) return;
  send_at_once(server);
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

// With `first`, what to send the destination first goes as soon as a direct connection takes it
// (what it took is taken off).
Opened open_destination(const ProxyDestination& dest, int stop_fd, const ForwardProxy::Options& options,
                        std::string* first = nullptr) {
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
      if (address != resolved.texts.front() && stopping(stop_fd)) break;
      auto fd = open_proxy_tunnel(*upstream, address, dest.port, options.connect_limit);
      if (fd) {
        prepare_server_socket(*fd);
        return {core::UniqueFd(*fd), 0, {}};
      }
      why = fd.error().message;
    }
    return {{}, 502, "上游代理连接失败: " + why};
  }
  if (!found) return {{}, 502, "无法解析主机名: " + dest.host};
  std::string why;
  for (const auto& ss : resolved.addresses) {
    if (&ss != &resolved.addresses.front() && stopping(stop_fd)) break;
    if (auto fd = connect_to(ss, stop_fd, options.connect_limit, &why, first)) return {std::move(fd), 0, {}};
  }
  return {{}, 502, fmt::format("无法连接目标 {}:{}: {}", dest.host, dest.port, why)};
}

// A descriptor handed over that the proxy takes: a listening TCP socket (made non-blocking).
bool tcp_listener(int fd) {
  int listening = 0, domain = 0, type = 0, protocol = 0;
  socklen_t n = sizeof(int);
  const auto get = [&](int option, int& value) {
    n = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &n) == 0;
  };
  if (!get(SO_ACCEPTCONN, listening) || !get(SO_DOMAIN, domain) || !get(SO_TYPE, type) || !get(SO_PROTOCOL, protocol))
    return false;
  if (listening != 1 || (domain != AF_INET && domain != AF_INET6) || type != SOCK_STREAM || protocol != IPPROTO_TCP)
    return false;
  // Each piece on at once, as it came: the connections accepted here inherit it, so none needs a
  // call of its own for it.
  send_at_once(fd);
  return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// A plain request as the destination gets it: in origin form, without the hop-by-hop headers,
// with a Host, for this one request (`Connection: close`), and what followed its head (`rest`).
// Written piece by piece into one string: this is on the way of every plain request.
std::string origin_form(const Head& head, const Url& url, std::size_t head_size, std::string_view rest) {
  std::string out;
  out.reserve(head_size + url.path.size() + 64);
  out.append(head.method).append(" ").append(url.path.empty() ? "/" : url.path);
  if (url.query) out.append("?").append(*url.query);
  out.append(" ").append(head.version).append("\r\n");
  bool has_host = false;
  for (const auto& [k, v] : head.headers) {
    if (hop_by_hop(k)) continue;
    if (core::ascii_iequals(k, "Host")) has_host = true;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (!has_host) {
    out.append("Host: ").append(url.host);
    if (url.port) out.append(":").append(std::to_string(*url.port));
    out.append("\r\n");
  }
  out.append("Connection: close\r\n\r\n").append(rest);
  return out;
}

// Carries one connection, whose first bytes (if any were read yet) are in `buf`. With `handed` (a
// connection on an entrance's own socket), a client that hands a listener over leaves it there
// and gets true: its connection stays open as the listener's watch.
bool handle_connection(int client, int stop_fd, const ForwardProxy::Options& options, std::string_view entrance,
                       core::UniqueFd* handed, std::string buf) {
  std::size_t head_end = 0;
  const HeadRead read = read_head(client, stop_fd, options.head_limit, buf, head_end, handed);
  if (handed && handed->valid()) {
    if (read == HeadRead::Ok && buf == kListenerHandOver && tcp_listener(handed->get())) return true;
    handed->reset();
    if (read == HeadRead::Ok) {
      answer(client, 400, "请求无效");
      return false;
    }
  }
  switch (read) {
    case HeadRead::Ok: break;
    case HeadRead::TooLarge: answer(client, 431, "请求头过大"); return false;
    case HeadRead::TimedOut:
      core::log::info(kLog, "代理断开未按时发完请求头的连接",
                      {{"entrance", std::string(entrance)}, {"limit_ms", static_cast<std::int64_t>(options.head_limit.count())}});
      answer(client, 408, "请求头超时");
      return false;
    case HeadRead::Closed:
    case HeadRead::Stopped: return false;
  }
  const auto head = parse_head(std::string_view(buf).substr(0, head_end));
  if (!head) {
    answer(client, 400, "请求无效");
    return false;
  }
  Way up, down;
  if (!up.open_pipe() || !down.open_pipe()) {
    answer(client, 503, "代理资源不足");
    return false;
  }
  up.from = down.to = client;
  up.first = buf.substr(head_end);
  if (head->method == "CONNECT") {
    const auto dest = parse_proxy_authority(head->target);
    if (!dest) {
      answer(client, 400, "CONNECT 目标无效");
      return false;
    }
    Opened o = open_destination(*dest, stop_fd, options);
    if (!o.fd) {
      answer(client, o.status, o.reason);
      return false;
    }
    const core::UniqueFd server = std::move(o.fd);
    up.to = down.from = server.get();
    down.first = "HTTP/1.1 200 Connection established\r\n\r\n";
    tunnel(up, down, stop_fd);
    return false;
  }
  // Plain HTTP: an absolute http URL, sent on in origin form for this one request.
  auto url = parse_url(head->target);
  if (!url || url->scheme != "http" || url->host.empty() || !url->username.empty() || !url->password.empty()) {
    answer(client, 400, "只转发 http:// 绝对地址的请求（https 请用 CONNECT）");
    return false;
  }
  std::string host = url->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const ProxyDestination dest{host, url->port ? *url->port : 80};
  up.first = origin_form(*head, *url, head_end, up.first);
  Opened o = open_destination(dest, stop_fd, options, &up.first);
  if (!o.fd) {
    answer(client, o.status, o.reason);
    return false;
  }
  const core::UniqueFd server = std::move(o.fd);
  up.to = down.from = server.get();
  tunnel(up, down, stop_fd);
  return false;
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

// Listeners handed over through one entrance and open at once.
constexpr std::size_t kHandedPerEntrance = 4;
// What a connection from a handed listener is first read for.
constexpr std::size_t kFirstRead = 8192;
// The epoll id of the stop signal; doors have ids from 1.
constexpr std::uint64_t kStopId = 0;

struct Entrance {
  std::string key;
  fs::path path;
  core::UniqueFd ended;  // signalled when the entrance closes or the proxy stops: its connections end
  std::size_t share = 0;
  std::size_t reserve = 0;
  std::atomic<std::size_t> live{0};
  std::atomic<bool> said_full{false};       // the log line of a full share, once per entrance
  std::atomic<bool> said_reserved{false};   // the log line of the others' reserves, once per entrance
  std::size_t handed = 0;                   // listeners handed over and open, under State::mu
  std::size_t waiting = 0;                  // connections held until their first bytes come, under State::mu
  std::vector<std::uint64_t> doors;         // under State::mu
};

// A way into an entrance, watched under its id: the entrance's own socket, a listener handed
// over through it, the connection that handed that listener over (whose end closes it), or a
// connection taken from such a listener before its first bytes came, held until they come
// (waiting). Its descriptor closes with the last holder: a thread may be accepting on it as it is
// removed.
struct Door {
  enum class Kind { Socket, Listener, Watch, Waiting };
  Kind kind = Kind::Socket;
  std::shared_ptr<Entrance> entrance;
  core::UniqueFd fd;
  std::uint64_t partner = 0;  // a listener's watch, a watch's listener
};

std::uint32_t door_events(Door::Kind kind) {
  return kind == Door::Kind::Watch || kind == Door::Kind::Waiting ? EPOLLIN | EPOLLRDHUP | EPOLLONESHOT
                                                                   : EPOLLIN | EPOLLONESHOT;
}

// The threads serve() starts: each waits on every door at once, carries the connection it takes
// itself (no hand-off to another thread on the way), then waits for the next, up to kIdleWorkers
// of them, or ends; serve()'s own thread starts another whenever none is left waiting, and joins
// those that ended. A thread started per connection would cost its start, and on a busy machine
// a wait for a processor.
struct Workers {
  struct Worker {
    std::thread thread;
    bool finished = false;  // under mu
  };
  std::mutex mu;
  std::condition_variable cv;
  std::size_t idle = 0;      // waiting for a connection, or about to
  std::size_t finished = 0;  // ended, to be joined
  bool stop = false;
  bool waiting_changed = false;  // a connection began to wait for its first bytes, none waiting before
  std::list<Worker> workers;

  void ask_to_stop() {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  // serve()'s thread times the silent ones from now.
  void note_first_waiting() {
    std::lock_guard lock(mu);
    waiting_changed = true;
    cv.notify_all();
  }
  // A waiting thread took a connection: serve()'s thread starts another when none is left.
  void leave_idle() {
    std::lock_guard lock(mu);
    if (--idle == 0) cv.notify_all();
  }
  // After a connection: whether this thread waits for the next (counted idle again) or ends.
  bool wait_again() {
    std::lock_guard lock(mu);
    const bool again = idle < kIdleWorkers && !stop;
    if (again) ++idle;
    return again;
  }
  void finish(Worker& self, bool counted_idle) {
    std::lock_guard lock(mu);
    if (counted_idle) --idle;
    self.finished = true;
    ++finished;
    cv.notify_all();
  }
  // Under mu: a thread that waits and then works; false when none can be started.
  bool start_locked(const std::function<void(Worker&)>& work) {
    try {
      Worker& w = workers.emplace_back();
      ++idle;
      w.thread = std::thread([work, &w] { work(w); });  // its own copy: a thread outlives the caller's call
      return true;
    } catch (const std::exception&) {
      workers.pop_back();
      --idle;
      return false;
    }
  }
  // Under mu (given up while it joins): the threads that ended.
  void join_finished(std::unique_lock<std::mutex>& lock) {
    std::list<Worker> done;
    for (auto it = workers.begin(); it != workers.end();) {
      const auto next = std::next(it);
      if (it->finished) done.splice(done.end(), workers, it);
      it = next;
    }
    finished = 0;
    lock.unlock();
    for (auto& w : done) w.thread.join();
    lock.lock();
  }
  // Under mu: until something changes, or the first silent connection is due.
  void wait_for_change(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::steady_clock::time_point> silent) {
    const auto ready = [&] { return stop || idle == 0 || finished > 0 || waiting_changed; };
    if (silent) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*silent - core::clock().steady());
      cv.wait_for(lock, std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1000)),
                  ready);
    } else {
      cv.wait(lock, ready);
    }
    waiting_changed = false;
  }
  // Every thread wakes to the stop signal, once its connection (if any) has ended.
  void join_all() {
    for (auto& w : workers) w.thread.join();
  }
};

// A connection taken from a door, with its first bytes when they were read there.
struct Taken {
  std::shared_ptr<Door> door;
  core::UniqueFd fd;
  std::string first;
};

}  // namespace

struct ForwardProxy::State {
  Options options;
  std::size_t max_connections = 0;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Entrance>, std::less<>> entrances;  // under mu
  std::map<std::uint64_t, std::shared_ptr<Door>> doors;                      // under mu
  std::uint64_t next_door = 1;                                               // under mu
  bool stopped = false;                                                      // under mu
  // The waiting connections in the order they came, with when each is taken silent (a door
  // gone meanwhile is passed over), and how many are waiting.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> waiting;  // under mu
  std::size_t waiting_count = 0;                                                     // under mu
  std::atomic<std::size_t> live{0};
  core::UniqueFd epoll;  // every door, each armed for one event at a time, and the stop signal
  core::UniqueFd stop;   // signalled when serve() is asked to stop, never drained: every waiting thread sees it

  // Under mu: watches the door under a new id (0 when it cannot be watched).
  std::uint64_t add_door_locked(std::shared_ptr<Door> door) {
    const std::uint64_t id = next_door++;
    epoll_event ev{};
    ev.events = door_events(door->kind);
    ev.data.u64 = id;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, door->fd.get(), &ev) != 0) return 0;
    door->entrance->doors.push_back(id);
    doors.emplace(id, std::move(door));
    return id;
  }
  // Under mu: no longer watched (a listener takes its watch with it, and the other way round).
  void remove_door_locked(std::uint64_t id) {
    const auto it = doors.find(id);
    if (it == doors.end()) return;
    const std::shared_ptr<Door> door = it->second;
    doors.erase(it);
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, door->fd.get(), nullptr);
    std::erase(door->entrance->doors, id);
    if (door->kind == Door::Kind::Listener) --door->entrance->handed;
    if (door->kind == Door::Kind::Waiting) {
      --door->entrance->waiting;
      --waiting_count;
    }
    if (door->partner != 0) remove_door_locked(door->partner);
  }
  // Under mu: holds a connection from a listener until its first bytes come, without a thread or
  // a place in the share; false when the entrance holds as many as its share already (or the
  // proxy a quarter of its connections: each holds a descriptor the budget did not count), or it
  // cannot be watched: it is then taken as ever.
  bool hold_until_it_speaks_locked(const std::shared_ptr<Entrance>& e, core::UniqueFd& c) {
    if (stopped || e->waiting >= e->share || waiting_count >= std::max<std::size_t>(1, max_connections / 4)) return false;
    next_silent_locked();  // those gone meanwhile leave the front
    auto door = std::make_shared<Door>(Door{Door::Kind::Waiting, e, std::move(c), 0});
    const std::uint64_t id = add_door_locked(door);
    if (id == 0) {
      c = std::move(door->fd);
      return false;
    }
    ++e->waiting;
    ++waiting_count;
    waiting.emplace_back(core::clock().steady() + options.silent_taken_after, id);
    return true;
  }
  // Under mu: when the first of the waiting connections is taken silent, none when none waits.
  std::optional<std::chrono::steady_clock::time_point> next_silent_locked() {
    while (!waiting.empty() && !doors.contains(waiting.front().second)) waiting.pop_front();
    if (waiting.empty()) return std::nullopt;
    return waiting.front().first;
  }
  // Under mu: the waiting connections silent since their time are taken as if they had spoken
  // (their head limit runs from then): each is told writable, which it is, to the next thread.
  void take_silent_locked(std::chrono::steady_clock::time_point now) {
    while (const auto due = next_silent_locked()) {
      if (*due > now) break;
      const std::uint64_t id = waiting.front().second;
      waiting.pop_front();
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLONESHOT;
      ev.data.u64 = id;
      ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, doors.at(id)->fd.get(), &ev);
    }
  }

  // The door's next event, while it is still watched.
  void rearm(std::uint64_t id) {
    std::lock_guard lock(mu);
    const auto it = doors.find(id);
    if (it == doors.end()) return;
    epoll_event ev{};
    ev.events = door_events(it->second->kind);
    ev.data.u64 = id;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, it->second->fd.get(), &ev);
  }

  // Under mu: counts one more connection of the entrance, or gives the 503's reason. Within its
  // reserve an entrance only needs a free connection; past it, the reserves of the open entrances
  // (what each holds, when more) and of entrances yet to open must still fit in the whole.
  std::optional<std::string> admit_locked(Entrance& e) {
    const std::size_t held = e.live.load();
    if (held >= e.share) {
      if (!e.said_full.exchange(true))
        core::log::warn(kLog, "代理入口的连接数已满", {{"entrance", e.key}, {"share", static_cast<std::int64_t>(e.share)}});
      return fmt::format("代理连接数已满：本沙箱已有 {} 个连接", e.share);
    }
    if (live.load() >= max_connections) {
      core::log::warn(kLog, "代理的连接总数已满", {{"entrance", e.key}, {"max", static_cast<std::int64_t>(max_connections)}});
      return std::string("代理连接数已满");
    }
    if (held >= e.reserve) {
      std::size_t committed = options.reserved_for_new * options.entrance_reserve + 1;
      for (const auto& [key, other] : entrances) committed += std::max(other->live.load(), other->reserve);
      if (!entrances.contains(e.key)) committed += held;
      if (committed > max_connections) {
        if (!e.said_reserved.exchange(true))
          core::log::warn(kLog, "代理入口已用完可借的连接，其余留给其他入口",
                          {{"entrance", e.key}, {"held", static_cast<std::int64_t>(held)}});
        return std::string("代理连接数已满：其余的连接留给其他沙箱");
      }
    }
    ++e.live;
    ++live;
    return std::nullopt;
  }

  // serve()'s own thread, until it is asked to stop: joins the threads that ended, starts one
  // whenever none waits, and takes the connections waiting for their first bytes once silent
  // that long.
  void keep_workers(Workers& w) {
    const std::function<void(Workers::Worker&)> work = [this, &w](Workers::Worker& self) { take_and_carry(w, self); };
    std::unique_lock lock(w.mu);
    bool said_no_thread = false;
    while (!w.stop) {
      if (w.finished > 0) {
        w.join_finished(lock);
        continue;
      }
      if (w.idle == 0 && !w.start_locked(work)) {
        if (!std::exchange(said_no_thread, true)) core::log::warn(kLog, "代理无法启动新的线程", {});
        // The connections wait until a thread is free or one can be started.
        w.cv.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      lock.unlock();
      std::optional<std::chrono::steady_clock::time_point> silent;
      {
        std::lock_guard state_lock(mu);
        take_silent_locked(core::clock().steady());
        silent = next_silent_locked();
      }
      lock.lock();
      w.wait_for_change(lock, silent);
    }
  }

  // A worker's life: takes a connection a door woke it for, carries it, and waits again.
  void take_and_carry(Workers& w, Workers::Worker& self) {
    bool waiting = true;  // counted in w.idle
    while (waiting) {
      epoll_event ev{};
      const int n = ::epoll_wait(epoll.get(), &ev, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || ev.data.u64 == kStopId) break;
      std::optional<Taken> taken = take(ev.data.u64, w);
      if (!taken) continue;
      w.leave_idle();
      carry(std::move(*taken));
      waiting = w.wait_again();
    }
    w.finish(self, waiting);
  }

  // The accept: the connection the door's event brings, or nothing to carry (the door gone, the
  // client that handed a listener over gone, a connection gone already or held until it speaks).
  std::optional<Taken> take(std::uint64_t id, Workers& w) {
    std::shared_ptr<Door> door;
    {
      std::lock_guard lock(mu);
      if (const auto it = doors.find(id); it != doors.end()) door = it->second;
    }
    if (!door) return std::nullopt;
    if (door->kind == Door::Kind::Watch) {  // the client that handed the listener over has gone
      std::lock_guard lock(mu);
      remove_door_locked(id);
      return std::nullopt;
    }
    Taken t{door, {}, {}};
    if (door->kind == Door::Kind::Waiting) {
      // It spoke (or went, or was silent long enough): taken now, once.
      std::lock_guard lock(mu);
      if (!doors.contains(id)) return std::nullopt;
      remove_door_locked(id);
      t.fd = std::move(door->fd);
      return t;
    }
    t.fd.reset(::accept4(door->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!t.fd && (errno == EMFILE || errno == ENFILE)) {
      // No descriptor left: the connection waits, and this door rests a moment.
      pollfd p{stop.get(), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    rearm(id);
    if (!t.fd) return std::nullopt;
    if (door->kind == Door::Kind::Listener && !read_first(t, w)) return std::nullopt;
    return t;
  }

  // A connection of a handed listener, taken as soon as it is made, so this thread wakes while
  // the client is still on its way to its request rather than after it: its first bytes, or, not
  // there yet, it waits for them without a thread or a place in the share. False: nothing to carry
  // now.
  bool read_first(Taken& t, Workers& w) {
    char bytes[kFirstRead];
    const ssize_t got = ::recv(t.fd.get(), bytes, sizeof bytes, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;  // gone already
    if (got > 0) {
      t.first.assign(bytes, static_cast<std::size_t>(got));
      return true;
    }
    bool held = false, first_held = false;
    {
      std::lock_guard lock(mu);
      held = hold_until_it_speaks_locked(t.door->entrance, t.fd);
      first_held = held && waiting_count == 1;
    }
    if (first_held) w.note_first_waiting();
    return !held;
  }

  // The decision (the entrance's share, else 503) and the relay; a listener its client handed over
  // is then taken as another way into the entrance.
  void carry(Taken t) {
    Entrance& e = *t.door->entrance;
    std::optional<std::string> refused;
    {
      std::lock_guard lock(mu);
      refused = admit_locked(e);
    }
    if (refused) {
      answer(t.fd.get(), 503, *refused);
      return;
    }
    core::UniqueFd handed;
    const bool handed_over = handle_connection(t.fd.get(), e.ended.get(), options, e.key,
                                               t.door->kind == Door::Kind::Socket ? &handed : nullptr, std::move(t.first));
    --e.live;
    --live;
    if (handed_over) adopt_listener(t.door, std::move(handed), std::move(t.fd));
  }

  // Watches a listener handed over through the door's entrance, and the connection that handed
  // it (whose end closes it), unless the entrance is gone or holds its most.
  void adopt_listener(const std::shared_ptr<Door>& door, core::UniqueFd listener_fd, core::UniqueFd client) {
    Entrance& e = *door->entrance;
    std::lock_guard lock(mu);
    const auto open = entrances.find(e.key);
    if (stopped || open == entrances.end() || open->second != door->entrance || e.handed >= kHandedPerEntrance) {
      core::log::warn(kLog, "代理不接手这个监听套接字", {{"entrance", e.key}});
      return;
    }
    auto listener = std::make_shared<Door>(Door{Door::Kind::Listener, door->entrance, std::move(listener_fd), 0});
    auto watch = std::make_shared<Door>(Door{Door::Kind::Watch, door->entrance, std::move(client), 0});
    const std::uint64_t watch_id = add_door_locked(watch);
    if (watch_id == 0) return;
    listener->partner = watch_id;
    const std::uint64_t listener_id = add_door_locked(listener);
    if (listener_id == 0) {
      remove_door_locked(watch_id);
      return;
    }
    watch->partner = listener_id;
    ++e.handed;
  }

  // The stop: no entrance takes a connection more, and those held end.
  void end_entrances() {
    std::lock_guard lock(mu);
    stopped = true;
    for (const auto& [key, e] : entrances) signal_fd(e->ended.get());
  }
};

ForwardProxy::ForwardProxy(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->max_connections = std::min(state_->options.max_connections, descriptor_budget());
  state_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  state_->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopId;
  if (state_->epoll && state_->stop) ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, state_->stop.get(), &ev);
}

ForwardProxy::~ForwardProxy() {
  std::lock_guard lock(state_->mu);
  for (auto& [key, e] : state_->entrances) {
    signal_fd(e->ended.get());
    ::unlink(e->path.c_str());
  }
  state_->entrances.clear();
  state_->doors.clear();
}

core::Result<void> ForwardProxy::open_entrance(const std::string& key, const fs::path& socket_path,
                                               std::optional<std::size_t> share) {
  sockaddr_un a{};
  if (socket_path.native().size() >= sizeof a.sun_path) return core::fail("代理套接字路径过长");
  auto e = std::make_shared<Entrance>();
  e->key = key;
  e->share = share.value_or(state_->options.entrance_share);
  e->reserve = std::min(e->share, state_->options.entrance_reserve);
  e->path = socket_path;
  auto door = std::make_shared<Door>();
  door->kind = Door::Kind::Socket;
  door->entrance = e;
  door->fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  e->ended.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (door->fd.get() < 0 || e->ended.get() < 0) return core::fail(core::errno_text(errno));
  std::lock_guard lock(state_->mu);
  if (state_->entrances.contains(key)) return core::fail("代理入口已打开: " + key);
  ::unlink(socket_path.c_str());
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, socket_path.c_str(), socket_path.native().size());
  if (::bind(door->fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(door->fd.get(), 128) != 0)
    return core::fail(core::errno_text(errno));
  if (state_->add_door_locked(door) == 0) {
    const std::string why = core::errno_text(errno);
    ::unlink(socket_path.c_str());
    return core::fail(why);
  }
  if (state_->stopped) signal_fd(e->ended.get());
  state_->entrances.emplace(key, std::move(e));
  return {};
}

bool ForwardProxy::close_entrance(std::string_view key) {
  std::lock_guard lock(state_->mu);
  const auto it = state_->entrances.find(key);
  if (it == state_->entrances.end()) return false;
  const std::shared_ptr<Entrance> e = it->second;
  ::unlink(e->path.c_str());
  signal_fd(e->ended.get());
  while (!e->doors.empty()) state_->remove_door_locked(e->doors.back());
  state_->entrances.erase(it);
  return true;
}

std::size_t ForwardProxy::live_connections() const { return state_->live.load(); }

std::size_t ForwardProxy::live_connections(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->entrances.find(key);
  return it == state_->entrances.end() ? 0 : it->second->live.load();
}

void ForwardProxy::serve(std::stop_token stop) {
  State& s = *state_;
  if (!s.epoll || !s.stop) return;
  drain_fd(s.stop.get());
  Workers workers;
  std::stop_callback on_stop(stop, [&] {
    signal_fd(s.stop.get());
    workers.ask_to_stop();
  });
  s.keep_workers(workers);
  s.end_entrances();
  workers.join_all();
}

}  // namespace net
