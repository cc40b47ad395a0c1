#include "shell/serve/gate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"

namespace shell::serve {

namespace {

// A page that opens many connections at once, or another user's flood, finds room in the
// kernel's queue while the thread is busy: a full queue drops a new connection, the owner's too,
// to be retried a second later. The kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 4096;
// The longest the thread sleeps without looking at the clock (a test clock that moved is seen then).
constexpr std::chrono::milliseconds kLongestSleep{1000};

using Steady = std::chrono::steady_clock::time_point;

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of `name` in a query ("a=1&token=x"), as sent.
std::string_view query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// An answer written on the spot to a connection the gate closes: one small write that fits the
// socket's empty send buffer, never waited on.
void refuse(core::UniqueFd fd, int status, std::string_view phrase, std::string_view text) {
  const std::string body = core::json_quote(text);
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, phrase, body.size(), body);
  (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

namespace {

// Where a request's head ends in `bytes` (before its blank line), and where its body begins;
// nothing while the blank line has not come.
struct HeadEnd {
  std::size_t end;
  std::size_t body;
};
std::optional<HeadEnd> find_head_end(std::string_view bytes) {
  const auto crlf = bytes.find("\r\n\r\n");
  const auto lf = bytes.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  if (crlf < lf) return HeadEnd{crlf, crlf + 4};
  return HeadEnd{lf, lf + 2};
}

// Calls fn(lower-cased name, trimmed value) for each header line after the request line, until it
// returns false.
template <typename Fn>
void for_each_header(std::string_view head, Fn fn) {
  const auto line_end = head.find('\n');
  head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 1);
  while (!head.empty()) {
    const auto nl = head.find('\n');
    const std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!fn(core::ascii_lower(line.substr(0, colon)), trim_spaces(line.substr(colon + 1)))) return;
  }
}

}  // namespace

HeadVerdict judge_head(std::string_view bytes, std::string_view token) {
  const auto found = find_head_end(bytes);
  if (!found) return bytes.size() >= kMaxHeadBytes ? HeadVerdict::TooLarge : HeadVerdict::Incomplete;
  if (found->end >= kMaxHeadBytes) return HeadVerdict::TooLarge;
  const std::string_view head = bytes.substr(0, found->end);
  const auto line_end = head.find('\n');
  const std::string_view request_line = trim_spaces(head.substr(0, line_end));

  // METHOD SP TARGET SP VERSION
  const auto sp1 = request_line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadVerdict::Other;
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

  if (path == "/events") {
    const std::string_view given = query_value(query, "token");
    return !given.empty() && same_secret(given, token) ? HeadVerdict::Owner : HeadVerdict::Other;
  }
  if (path != "/invoke") return HeadVerdict::Other;
  HeadVerdict verdict = HeadVerdict::Other;
  for_each_header(head, [&](const std::string& name, std::string_view value) {
    if (name != "authorization") return true;
    if (value.starts_with("Bearer ") && same_secret(value.substr(7), token)) verdict = HeadVerdict::Owner;
    return false;
  });
  return verdict;
}

std::size_t request_length(std::string_view bytes) {
  const auto found = find_head_end(bytes);
  if (!found) return 0;
  std::optional<std::size_t> body;
  bool told = true;
  for_each_header(bytes.substr(0, found->end), [&](const std::string& name, std::string_view value) {
    if (name == "transfer-encoding") return told = false;
    if (name != "content-length") return true;
    if (body || value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return told = false;
    body = std::stoull(std::string(value));
    return true;
  });
  return told ? found->body + body.value_or(0) : 0;
}

std::size_t connection_room(std::uint64_t open_file_limit) {
  const std::uint64_t kept = std::max<std::uint64_t>(256, open_file_limit / 8);
  const std::uint64_t room = std::max(open_file_limit / 2, open_file_limit > kept ? open_file_limit - kept : 0);
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, std::numeric_limits<std::size_t>::max()));
}

bool same_secret(std::string_view given, std::string_view expected) {
  // Constant time in the length of the expected token.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

namespace {

// The user of the process at the other end of a loopback connection (its address `peer`, ours
// 127.0.0.1:`port`), as the kernel keeps it for that socket; nothing when the kernel does not answer.
std::optional<uid_t> peer_uid(int diag_fd, const sockaddr_in& peer, std::uint16_t port) {
  if (diag_fd < 0 || peer.sin_family != AF_INET) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The peer's own socket: its source is the peer's address, its destination ours.
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = htons(port);
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (::send(diag_fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return std::nullopt;
  alignas(nlmsghdr) char answer[1024];
  const ssize_t n = ::recv(diag_fd, answer, sizeof answer, 0);
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
    return std::nullopt;
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
}

}  // namespace

struct ConnectionGate::Impl {
  std::string token;
  GateLimits limits;
  HandOff hand_off;
  core::UniqueFd listen_fd;
  core::UniqueFd epoll_fd;
  core::UniqueFd wake_fd;
  core::UniqueFd diag_fd;
  std::uint16_t port = 0;
  // Connections handed on with the token and not yet let go by the server.
  std::atomic<std::size_t> owners_served{0};
  // Whether the listening socket is watched: not while the connections are at their bound with
  // none idle to make room, nor for a moment after the process ran out of descriptors
  // (`retry_accept`); the kernel's queue keeps the connections meanwhile.
  bool accepting = true;
  std::optional<Steady> retry_accept;
  const uid_t own_uid = ::geteuid();
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Connections the server handed back after their answer (any thread), until this thread takes
  // them in; counted meanwhile, as the server may let go of what it was handed first.
  std::mutex kept_mu;
  std::vector<std::pair<core::UniqueFd, std::optional<Origin>>> kept_inbox;
  std::atomic<std::size_t> kept_pending{0};

  struct Held {
    core::UniqueFd fd;
    Steady deadline;
    std::size_t request_bytes = 0;  // waiting: its request's length, as request_length tells it
  };
  // One per origin, oldest first. `idle`: kept after an answer, until their next request begins;
  // `sending`: still sending their head (both watched by epoll); `waiting`: a whole head without
  // the token, waiting for a turn; `served`: handed on and not yet ended.
  struct Budget {
    std::list<Held> idle;
    std::list<Held> sending;
    std::list<Held> waiting;
    std::atomic<std::size_t> served{0};
  };
  Budget budgets[2];
  struct Watched {
    Origin origin;
    std::list<Held>* list;  // its budget's idle or sending
    std::list<Held>::iterator at;
  };
  std::unordered_map<int, Watched> watched_at;
  std::vector<char> peek_buffer = std::vector<char>(kMaxHeadBytes);
  std::size_t peeked = 0;  // what the last peek saw

  Budget& budget(Origin o) { return budgets[static_cast<int>(o)]; }
  Steady now() const { return core::clock().steady(); }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd.get(), &one, sizeof one);
  }

  void run() {
    pthread_setname_np(pthread_self(), "zv-serve-gate");
    std::vector<epoll_event> events(256);
    while (!stopping.load()) {
      const int n = ::epoll_wait(epoll_fd.get(), events.data(), static_cast<int>(events.size()), sleep_ms());
      if (n < 0 && errno != EINTR) {
        core::log::error(kTarget, "连接等待失败", {{"error", core::errno_text(errno)}});
        break;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listen_fd.get()) accept_all();
        else if (fd == wake_fd.get()) drain_wake();
        else look_again(fd, events[static_cast<std::size_t>(i)].events);
      }
      take_kept();
      for (Origin o : {Origin::Local, Origin::Foreign}) {
        expire(o);
        serve_waiting(o);
      }
      watch_listener();
    }
    // Every connection still held is closed.
    for (auto& b : budgets) {
      b.idle.clear();
      b.sending.clear();
      b.waiting.clear();
    }
    watched_at.clear();
  }

  // Descriptors of connections: those held here and those handed on.
  std::size_t connections_open() const {
    std::size_t n = owners_served.load() + kept_pending.load();
    for (const auto& b : budgets) n += b.idle.size() + b.sending.size() + b.waiting.size() + b.served.load();
    return n;
  }
  bool room_for_one() const { return connections_open() < limits.connections; }
  bool any_idle() const { return !budgets[0].idle.empty() || !budgets[1].idle.empty(); }

  void watch_listener() {
    const bool want = (room_for_one() || any_idle()) && (!retry_accept || *retry_accept <= now());
    if (want == accepting) return;
    epoll_event ev{};
    ev.events = want ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    ev.data.fd = listen_fd.get();
    if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_MOD, listen_fd.get(), &ev) != 0) return;
    accepting = want;
    if (want) {
      retry_accept.reset();
      accept_all();  // what waits in the queue now (an edge seen while not watched is not told again)
    }
  }

  int sleep_ms() const {
    auto wait = kLongestSleep;
    const Steady t = now();
    if (retry_accept) wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*retry_accept - t), std::chrono::milliseconds(0), wait);
    for (const auto& b : budgets) {
      for (const auto* list : {&b.idle, &b.sending, &b.waiting}) {
        if (list->empty()) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(list->front().deadline - t);
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
    }
    return static_cast<int>(wait.count());
  }

  void drain_wake() {
    std::uint64_t n = 0;
    (void)!::read(wake_fd.get(), &n, sizeof n);
  }

  void accept_all() {
    while (room_for_one() || any_idle()) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      core::UniqueFd fd(::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (fd) {
        // An answer goes out in more than one write (its head, its body): without this, a kept
        // connection's next answer waited for its client's delayed acknowledgement (40 ms).
        const int one = 1;
        (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // At the bound, an idle connection makes room for the new one (another user's first).
        if (!room_for_one()) close_oldest_idle({Origin::Foreign, Origin::Local});
        admit(std::move(fd), peer);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // The program's own files took what the bound left: the queue keeps the connection, and
        // the listener is looked at again in a moment (it would wake the thread at once otherwise).
        retry_accept = now() + std::chrono::milliseconds(50);
        watch_listener();
      }
      return;  // EAGAIN: the queue is empty
    }
  }

  // What the socket holds so far, without taking it.
  enum class Peek { Verdict, Gone };
  Peek peek(int fd, HeadVerdict& verdict) {
    peeked = 0;
    const ssize_t n = ::recv(fd, peek_buffer.data(), peek_buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Peek::Gone;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Peek::Gone;
      verdict = HeadVerdict::Incomplete;
      return Peek::Verdict;
    }
    peeked = static_cast<std::size_t>(n);
    verdict = judge_head(std::string_view(peek_buffer.data(), peeked), token);
    return Peek::Verdict;
  }

  Origin origin_of(const sockaddr_in& peer) {
    const auto uid = peer_uid(diag_fd.get(), peer, port);
    return uid && *uid == own_uid ? Origin::Local : Origin::Foreign;
  }

  // What counts against another user's share: every connection of theirs held or handed on, the
  // idle ones too.
  std::size_t in_share(const Budget& b) const { return b.idle.size() + b.sending.size() + b.waiting.size() + b.served.load(); }

  void admit(core::UniqueFd fd, const sockaddr_in& peer) {
    HeadVerdict verdict{};
    // A page's client sends its head with its connection: most are judged here at once.
    if (peek(fd.get(), verdict) == Peek::Gone) return;
    if (verdict == HeadVerdict::Owner) return hand_off_owner(std::move(fd));
    const Origin origin = origin_of(peer);
    Budget& b = budget(origin);
    // Other users' connections beyond their budget are closed at once, unread and unanswered: a
    // flood costs an accept and a close each, so the thread keeps the queue short for the owner.
    // An idle one of theirs goes first. This user's own push out their oldest instead, so that
    // its newest (the page's) get in.
    if (origin == Origin::Foreign && in_share(b) >= limits.untrusted && !close_oldest_idle({origin})) return;
    if (verdict != HeadVerdict::Incomplete) return decide(std::move(fd), verdict, origin);
    if (!watch(std::move(fd), origin, b.sending, now() + limits.head_timeout)) return;
    make_room(origin);
  }

  // Watched by epoll until its head has come (or, idle, its next one begins).
  bool watch(core::UniqueFd fd, Origin origin, std::list<Held>& list, Steady deadline) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd.get();
    if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return false;
    const int key = fd.get();
    list.push_back({std::move(fd), deadline});
    watched_at[key] = {origin, &list, std::prev(list.end())};
    return true;
  }

  void look_again(int fd, std::uint32_t events) {
    auto it = watched_at.find(fd);
    if (it == watched_at.end()) return;
    HeadVerdict verdict{};
    const Peek p = peek(fd, verdict);
    const bool hung_up = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    const Origin origin = it->second.origin;
    if (p == Peek::Verdict && verdict == HeadVerdict::Incomplete && !hung_up) {
      // An idle connection's next request has begun: its head has the time a new one's has.
      Budget& b = budget(origin);
      if (it->second.list == &b.idle && peeked > 0) {
        b.sending.splice(b.sending.end(), b.idle, it->second.at);
        it->second.list = &b.sending;
        it->second.at->deadline = now() + limits.head_timeout;
      }
      return;
    }
    core::UniqueFd held = forget_watched(it);
    if (p == Peek::Gone || verdict == HeadVerdict::Incomplete) return;
    decide(std::move(held), verdict, origin);
  }

  // The connection, no longer watched nor counted as idle or sending.
  core::UniqueFd forget_watched(std::unordered_map<int, Watched>::iterator it) {
    (void)::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, it->first, nullptr);
    core::UniqueFd fd = std::move(it->second.at->fd);
    it->second.list->erase(it->second.at);
    watched_at.erase(it);
    return fd;
  }

  // Closes the oldest idle connection of the first of `origins` that has one, unanswered (an
  // idle connection may be closed at any time); false when none has.
  bool close_oldest_idle(std::initializer_list<Origin> origins) {
    for (Origin o : origins) {
      Budget& b = budget(o);
      if (b.idle.empty()) continue;
      (void)forget_watched(watched_at.find(b.idle.front().fd.get()));
      return true;
    }
    return false;
  }

  // The length of the request whose head the last peek saw.
  std::size_t peeked_request_bytes() const { return request_length(std::string_view(peek_buffer.data(), peeked)); }

  // Decided on the head the last peek saw.
  void decide(core::UniqueFd fd, HeadVerdict verdict, Origin origin) {
    switch (verdict) {
      case HeadVerdict::Owner:
        hand_off_owner(std::move(fd));
        return;
      case HeadVerdict::TooLarge:
        refuse(std::move(fd), 431, "Request Header Fields Too Large", "请求头过大");
        return;
      case HeadVerdict::Other:
        budget(origin).waiting.push_back({std::move(fd), now() + limits.turn_timeout, peeked_request_bytes()});
        serve_waiting(origin);
        make_room(origin);
        return;
      case HeadVerdict::Incomplete:
        return;
    }
  }

  // Right after the peek that saw its head.
  void hand_off_owner(core::UniqueFd fd) {
    owners_served.fetch_add(1);
    hand_off(fd.release(), std::nullopt, peeked_request_bytes());
  }

  void serve_waiting(Origin origin) {
    Budget& b = budget(origin);
    while (!b.waiting.empty() && b.served.load() < limits.untrusted_served) {
      const int fd = b.waiting.front().fd.release();
      const std::size_t request_bytes = b.waiting.front().request_bytes;
      b.waiting.pop_front();
      b.served.fetch_add(1);
      hand_off(fd, origin, request_bytes);
    }
  }

  void take_kept() {
    std::vector<std::pair<core::UniqueFd, std::optional<Origin>>> taken;
    {
      std::lock_guard lock(kept_mu);
      taken.swap(kept_inbox);
    }
    for (auto& [fd, known] : taken) {
      hold_kept(std::move(fd), known);
      kept_pending.fetch_sub(1);
    }
  }

  void hold_kept(core::UniqueFd fd, std::optional<Origin> known) {
    HeadVerdict verdict{};
    if (peek(fd.get(), verdict) == Peek::Gone) return;  // its peer closed it already
    // A next call with the token already there goes on at once, as a new one's would.
    if (verdict == HeadVerdict::Owner) return hand_off_owner(std::move(fd));
    Origin origin = Origin::Foreign;
    if (known) {
      origin = *known;
    } else {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
      origin = origin_of(peer);
    }
    if (verdict != HeadVerdict::Incomplete) return decide(std::move(fd), verdict, origin);
    Budget& b = budget(origin);
    const bool begun = peeked > 0;
    if (!watch(std::move(fd), origin, begun ? b.sending : b.idle, now() + (begun ? limits.head_timeout : limits.kept_idle)))
      return;
    make_room(origin);
  }

  // Over the budget, an idle connection goes first, then the oldest still sending its head: it
  // has shown the least. This user's own ones still sending are not in the budget: a burst of the
  // page's calls (all of this user, each with the token once its head is there) was cut down to
  // the budget before their heads came, and all but 256 of 2,000 calls at once were refused. They
  // have a bound of their own.
  void make_room(Origin origin) {
    Budget& b = budget(origin);
    if (origin == Origin::Local) {
      while (b.sending.size() > limits.own_sending)
        refuse(forget_watched(watched_at.find(b.sending.front().fd.get())), 503, "Service Unavailable",
               "连接过多，请稍后再试");
      while (b.idle.size() + b.waiting.size() + b.served.load() > limits.untrusted && !b.idle.empty())
        close_oldest_idle({origin});
      while (b.waiting.size() + b.served.load() > limits.untrusted && !b.waiting.empty()) {
        refuse(std::move(b.waiting.front().fd), 503, "Service Unavailable", "连接过多，请稍后再试");
        b.waiting.pop_front();
      }
      return;
    }
    while (in_share(b) > limits.untrusted) {
      if (close_oldest_idle({origin})) continue;
      if (!b.sending.empty()) {
        refuse(forget_watched(watched_at.find(b.sending.front().fd.get())), 503, "Service Unavailable",
               "连接过多，请稍后再试");
      } else if (!b.waiting.empty()) {
        refuse(std::move(b.waiting.front().fd), 503, "Service Unavailable", "连接过多，请稍后再试");
        b.waiting.pop_front();
      } else {
        return;
      }
    }
  }

  void expire(Origin origin) {
    Budget& b = budget(origin);
    const Steady t = now();
    while (!b.idle.empty() && b.idle.front().deadline <= t) {
      const int fd = b.idle.front().fd.get();
      HeadVerdict verdict{};
      // A request that began as the time ran out is taken, not cut off.
      if (peek(fd, verdict) == Peek::Verdict && peeked > 0) look_again(fd, 0);
      if (!b.idle.empty() && b.idle.front().fd.get() == fd) (void)forget_watched(watched_at.find(fd));
    }
    while (!b.sending.empty() && b.sending.front().deadline <= t)
      refuse(forget_watched(watched_at.find(b.sending.front().fd.get())), 408, "Request Timeout", "请求头超时");
    while (!b.waiting.empty() && b.waiting.front().deadline <= t) {
      refuse(std::move(b.waiting.front().fd), 503, "Service Unavailable", "连接过多，请稍后再试");
      b.waiting.pop_front();
    }
  }
};

ConnectionGate::ConnectionGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectionGate::~ConnectionGate() { stop(); }

core::Result<std::unique_ptr<ConnectionGate>> ConnectionGate::open(std::uint16_t port, std::string token,
                                                                   GateLimits limits, HandOff hand_off) {
  auto impl = std::make_unique<Impl>();
  impl->token = std::move(token);
  // Every connection is a descriptor: no more at once than the open-file limit leaves for them.
  if (limits.connections == 0) {
    limits.connections = std::numeric_limits<std::size_t>::max();
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
      limits.connections = connection_room(files.rlim_cur);
  }
  impl->limits = limits;
  impl->hand_off = std::move(hand_off);
  auto failed = [](std::string_view what) { return core::fail(fmt::format("{}: {}", what, core::errno_text(errno))); };
  impl->listen_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->listen_fd) return failed("socket");
  const int listen_fd = impl->listen_fd.get();
  const int yes = 1;
  // A restart listens again on the same port while the old connections linger.
  (void)::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
  if (::listen(listen_fd, kListenBacklog) != 0) return failed("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed("getsockname");
  impl->port = ntohs(addr.sin_port);
  impl->epoll_fd.reset(::epoll_create1(EPOLL_CLOEXEC));
  impl->wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // Without it every connection without the token counts as another user's.
  impl->diag_fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!impl->epoll_fd || !impl->wake_fd) return failed("epoll");
  for (int fd : {listen_fd, impl->wake_fd.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(impl->epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return failed("epoll_ctl");
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ConnectionGate>(new ConnectionGate(std::move(impl)));
}

std::uint16_t ConnectionGate::port() const { return impl_->port; }

void ConnectionGate::untrusted_ended(Origin origin) {
  auto& served = impl_->budget(origin).served;
  if (served.load() > 0) served.fetch_sub(1);
  impl_->wake();
}

void ConnectionGate::owner_ended() {
  auto& served = impl_->owners_served;
  if (served.load() > 0) served.fetch_sub(1);
  impl_->wake();
}

void ConnectionGate::keep(core::UniqueFd fd, std::optional<Origin> origin) {
  if (impl_->stopping.load()) return;  // closed
  {
    std::lock_guard lock(impl_->kept_mu);
    impl_->kept_pending.fetch_add(1);
    impl_->kept_inbox.emplace_back(std::move(fd), origin);
  }
  impl_->wake();
}

void ConnectionGate::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stopping.store(true);
  impl_->wake();
  impl_->thread.join();
}

}  // namespace shell::serve
