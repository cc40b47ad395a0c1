// What the sandboxes' proxy costs a download: `curl` of a 1 MiB and of a 4 KiB answer from a
// stand-in server on 127.0.0.1, through the run_command tool as the user approved it (bare,
// direct) and as it runs unasked (in the sandbox, whose loopback listener the program's proxy
// took over from the sandbox's init), in alternating pairs after warm-up pairs. Timed by curl
// itself (its time_total: connect, request, the whole answer), and the curl process from its
// start to its end as the line's shell times it.
//
// Beside them, in the same rounds, the same curl outside the sandbox through three hops: the
// program's proxy on its own socket (`--unix-socket`), the program's proxy on a loopback listener
// handed over to it as the sandbox's init hands its own (`-x`), and the floor: a forwarder of the
// bench's own (one thread, epoll, accept, connect to the origin, the bytes relayed both ways with
// splice) that opens its own connection to the origin as any such hop must, and does nothing else.
//   bench_sandbox_proxy [pairs] [bytes] [--load N] [--floor-copy]
//     default 200 rounds of 1 MiB, then of 4 KiB; --load: N processes spinning on the processors
//     meanwhile; --floor-copy: the floor relays with read and write through a buffer instead

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/runner.hpp"
#include "agent/tools.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "net/forward_proxy.hpp"
#include "sandbox/env.hpp"
#include "sandbox/env_test_support.hpp"
#include "sandbox/mounts.hpp"
#include "sandbox/proxy.hpp"
#include "sandbox/sandbox.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The floor of a hop that opens its own connection to the origin: one thread waiting in epoll,
// which accepts, connects to the one origin it knows (no head read, no rule, no limit) and relays
// the bytes both ways until each side has ended its sending. Bench code, not the program's.
// `head_first`: it connects only once the client's first bytes are there, as a proxy must (the
// request names the origin), and still reads nothing of them.
class FloorForwarder {
 public:
  FloorForwarder(int origin_port, bool copy, bool head_first)
      : origin_port_(origin_port), copy_(copy), head_first_(head_first) {
    listener_.reset(zv_testing::listen_on_loopback(&port_));
    ::fcntl(listener_.get(), F_SETFL, O_NONBLOCK);
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    watch(listener_.get(), EPOLLIN, nullptr);
    watch(stop_.get(), EPOLLIN, &stop_);
    thread_ = std::thread([this] { loop(); });
  }
  ~FloorForwarder() {
    const std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  FloorForwarder(const FloorForwarder&) = delete;
  FloorForwarder& operator=(const FloorForwarder&) = delete;
  int port() const { return port_; }

 private:
  // One direction: bytes from `from` wait in a pipe (splice) or a buffer (read and write) until
  // `to` takes them.
  struct Way {
    int from = -1, to = -1;
    core::UniqueFd out, in;  // the pipe's read and write ends
    std::string buf;         // the buffer, when copying
    std::size_t held = 0, at = 0;
    bool eof = false, shut = false;
  };
  struct Conn {
    core::UniqueFd client, server;
    Way up, down;
  };

  void watch(int fd, std::uint32_t events, void* tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  }

  static constexpr std::size_t kRoom = 64 * 1024;

  // Moves what it can; false once the way is broken.
  bool pump(Way& w) const {
    for (bool moved = true; moved;) {
      moved = false;
      if (!w.eof && w.held < kRoom) {
        const ssize_t n = copy_ ? ::read(w.from, w.buf.data() + w.held, kRoom - w.held)
                                : ::splice(w.from, nullptr, w.in.get(), nullptr, kRoom - w.held,
                                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) w.held += static_cast<std::size_t>(n);
        else if (n == 0) w.eof = true;
        else if (errno != EAGAIN) return false;
        moved = n >= 0;
      }
      if (w.held > w.at) {
        const ssize_t n = copy_ ? ::send(w.to, w.buf.data() + w.at, w.held - w.at, MSG_NOSIGNAL)
                                : ::splice(w.out.get(), nullptr, w.to, nullptr, w.held - w.at,
                                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno != EAGAIN) return false;
        if (n > 0) {
          w.at += static_cast<std::size_t>(n);
          moved = true;
        }
        if (w.at == w.held) w.at = w.held = 0;
      }
    }
    if (w.eof && w.held == 0 && !w.shut) {
      ::shutdown(w.to, SHUT_WR);
      w.shut = true;
    }
    return true;
  }

  // The connection to the origin and the ways to it; false when there is none.
  bool open_server(Conn& conn) {
    conn.server.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(origin_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(conn.server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ::fcntl(conn.server.get(), F_SETFL, O_NONBLOCK);
    const int one = 1;
    for (const int fd : {conn.client.get(), conn.server.get()}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn.up.from = conn.down.to = conn.client.get();
    conn.up.to = conn.down.from = conn.server.get();
    for (Way* w : {&conn.up, &conn.down}) {
      if (copy_) {
        w->buf.resize(kRoom);
        continue;
      }
      int p[2];
      if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      w->out.reset(p[0]);
      w->in.reset(p[1]);
    }
    watch(conn.server.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &conn);
    return true;
  }

  void take() {
    for (;;) {
      core::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) return;
      auto conn = std::make_unique<Conn>();
      conn->client = std::move(c);
      if (!head_first_ && !open_server(*conn)) continue;
      Conn* at = conn.get();
      conns_.emplace(at, std::move(conn));
      // Bytes already there are told at once.
      watch(at->client.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, at);
      if (!head_first_) serve(at, EPOLLIN);
    }
  }

  void serve(Conn* c, std::uint32_t events) {
    if (!c->server) {
      if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
      if (!open_server(*c)) {
        conns_.erase(c);
        return;
      }
    }
    if (pump(c->up) && pump(c->down) && !(c->up.shut && c->down.shut)) return;
    conns_.erase(c);  // closing the sockets takes them out of the epoll
  }

  void loop() {
    std::array<epoll_event, 16> events{};
    for (;;) {
      const int n = ::epoll_wait(epoll_.get(), events.data(), events.size(), -1);
      for (int i = 0; i < n; ++i) {
        void* tag = events[static_cast<std::size_t>(i)].data.ptr;
        if (tag == &stop_) return;
        if (tag == nullptr) take();
        else if (conns_.contains(static_cast<Conn*>(tag))) serve(static_cast<Conn*>(tag), events[static_cast<std::size_t>(i)].events);
      }
    }
  }

  int origin_port_;
  bool copy_;
  bool head_first_;
  int port_ = 0;
  core::UniqueFd listener_, epoll_, stop_;
  std::map<Conn*, std::unique_ptr<Conn>> conns_;
  std::thread thread_;
};

// A loopback listener handed to the program's proxy through its shared entrance, as the sandbox's
// init hands its own: the proxy accepts there itself. The connection that handed it over stays
// open while this lives.
class HandedListener {
 public:
  explicit HandedListener(const std::string& entrance) {
    core::UniqueFd listener(zv_testing::listen_on_loopback(&port_));
    control_.reset(zv_testing::connect_to_unix(entrance));
    if (!listener || !control_) return;
    if (zv_testing::send_with_fd(control_.get(), net::kListenerHandOver, listener.get()) !=
        static_cast<ssize_t>(net::kListenerHandOver.size()))
      control_.reset();
    // Our copy closes here: the proxy's is the only one left, so a refused hand-over shows as a
    // refused connection, not as one that waits for ever.
  }
  int port() const { return control_ ? port_ : 0; }

 private:
  int port_ = 0;
  core::UniqueFd control_;
};

struct CurlTimes {
  double request_ms;  // curl's own time_total
  double process_ms;  // the curl process, timed by the line's shell
  double connect_ms;  // curl's time_connect: its connection made (to the origin, or to the proxy)
  double first_ms;    // curl's time_starttransfer: the answer's first byte
};

// The ways one curl goes, each round in turn (kWays in the order of the enum: a way's value is its place).
enum class Way { Bare, Sandbox, Floor, FloorHeadFirst, Handed, Socket };
constexpr std::array kWays{Way::Bare, Way::Sandbox, Way::Floor, Way::FloorHeadFirst, Way::Handed, Way::Socket};
constexpr std::size_t kWayCount = kWays.size();

const char* way_name(Way w) {
  switch (w) {
    case Way::Bare: return "bare";
    case Way::Sandbox: return "in the sandbox, through the proxy";
    case Way::Floor: return "the floor (-x, a forwarder of one thread)";
    case Way::FloorHeadFirst: return "the floor connecting once the head came (-x)";
    case Way::Handed: return "the proxy alone on a handed listener (-x)";
    case Way::Socket: return "the proxy alone on its socket (--unix-socket)";
  }
  return "";
}

struct Hops {
  std::string socket;  // the proxy's shared entrance
  int floor_port = 0;
  int floor_head_first_port = 0;
  int handed_port = 0;
};

CurlTimes curl_once(Way way, const Hops& hops, const std::filesystem::path& dir, const std::string& url, std::size_t bytes) {
  agent::ToolExecutionContext ctx;
  ctx.working_dir = dir;
  ctx.contain_commands = way == Way::Sandbox;
  std::string how;
  switch (way) {
    case Way::Bare: how = "--noproxy '*' "; break;
    case Way::Sandbox: break;  // the sandbox's own proxy settings
    case Way::Floor: how = "-x http://127.0.0.1:" + std::to_string(hops.floor_port) + " "; break;
    case Way::FloorHeadFirst: how = "-x http://127.0.0.1:" + std::to_string(hops.floor_head_first_port) + " "; break;
    case Way::Handed: how = "-x http://127.0.0.1:" + std::to_string(hops.handed_port) + " "; break;
    case Way::Socket: how = "--unix-socket " + hops.socket + " --request-target " + url + " "; break;
  }
  const std::string line = std::string("s=$(date +%s%N); curl -sS -o /dev/null -w '%{time_total} %{size_download} %{time_connect} %{time_starttransfer}' ") +
                           how + url + "; e=$(date +%s%N); echo \" $((e - s))\"";
  const agent::ToolResult r = agent::execute_tool("run_command", core::Json::object({{"command", line}}).dump(), ctx);
  char* rest = nullptr;
  const double request = std::strtod(r.output.c_str(), &rest) * 1000.0;
  const double got = std::strtod(rest, &rest);
  const double connect = std::strtod(rest, &rest) * 1000.0;
  const double first = std::strtod(rest, &rest) * 1000.0;
  const double process = std::strtod(rest, nullptr) / 1e6;
  if (!r.success || static_cast<std::size_t>(got) != bytes) {
    std::fprintf(stderr, "curl failed (%s): %s %s\n", way_name(way), r.output.c_str(), r.error ? r.error->c_str() : "");
    std::exit(1);
  }
  return {request, process, connect, first};
}

struct Series {
  std::vector<double> request, process, connect, first, to_bare, to_floor, to_head_first;
};

void measure(int rounds, std::size_t bytes, const std::filesystem::path& dir, bool floor_copy) {
  const std::string body(bytes, 'x');
  zv_testing::TestServer origin([&](const std::string&) { return zv_testing::http_reply(200, body, "Connection: close\r\n"); });
  const auto origin_port = sandbox::testing::use_proxy_loopback_ports({origin.port()});
  const std::string url = origin.url("/");
  const FloorForwarder floor(origin.port(), floor_copy, false);
  const FloorForwarder floor_head_first(origin.port(), floor_copy, true);
  Hops hops;
  hops.socket = sandbox::program_proxy_socket().value_or("").string();
  const HandedListener handed(hops.socket);
  hops.floor_port = floor.port();
  hops.floor_head_first_port = floor_head_first.port();
  hops.handed_port = handed.port();
  if (hops.socket.empty() || hops.handed_port == 0) {
    std::fprintf(stderr, "the program's proxy did not start, or did not take the listener\n");
    std::exit(1);
  }
  std::printf("load before: %s\n", loadavg().c_str());
  for (int i = 0; i < 10; ++i)
    for (const Way w : kWays) curl_once(w, hops, dir, url, bytes);
  std::array<Series, kWayCount> series;
  for (int i = 0; i < rounds; ++i) {
    // Each way goes first in turn, and each follows each other, so none always meets a warm cache.
    std::array<CurlTimes, kWayCount> t{};
    for (std::size_t k = 0; k < kWayCount; ++k) {
      const std::size_t w = (static_cast<std::size_t>(i) + k) % kWayCount;
      t[w] = curl_once(kWays[w], hops, dir, url, bytes);
    }
    for (std::size_t w = 0; w < kWayCount; ++w) {
      Series& s = series[w];
      s.request.push_back(t[w].request_ms);
      s.process.push_back(t[w].process_ms);
      s.connect.push_back(t[w].connect_ms);
      s.first.push_back(t[w].first_ms);
      s.to_bare.push_back(t[w].request_ms / t[0].request_ms);
      s.to_floor.push_back(t[w].request_ms / t[static_cast<std::size_t>(Way::Floor)].request_ms);
      s.to_head_first.push_back(t[w].request_ms / t[static_cast<std::size_t>(Way::FloorHeadFirst)].request_ms);
    }
  }
  std::printf("%zu bytes, %d rounds (the floor relays with %s)\n", bytes, rounds, floor_copy ? "read and write" : "splice");
  std::printf("curl's time_total (median, p99), its connect and first byte (medians); each round's ratio to bare and to the "
              "floors (min / median / max):\n");
  for (std::size_t w = 0; w < kWayCount; ++w) {
    const Series& s = series[w];
    std::printf("  %-48s %.3f ms (p99 %.3f), connected %.3f, first byte %.3f", way_name(kWays[w]), percentile(s.request, 0.5),
                percentile(s.request, 0.99), percentile(s.connect, 0.5), percentile(s.first, 0.5));
    if (w != 0)
      std::printf("; to bare %.2f / %.2f / %.2f", percentile(s.to_bare, 0.0), percentile(s.to_bare, 0.5), percentile(s.to_bare, 1.0));
    if (kWays[w] != Way::Floor && w != 0)
      std::printf("; to the floor %.2f / %.2f / %.2f", percentile(s.to_floor, 0.0), percentile(s.to_floor, 0.5),
                  percentile(s.to_floor, 1.0));
    if (kWays[w] != Way::Floor && kWays[w] != Way::FloorHeadFirst && w != 0)
      std::printf("; to the one connecting once the head came %.2f / %.2f / %.2f", percentile(s.to_head_first, 0.0),
                  percentile(s.to_head_first, 0.5), percentile(s.to_head_first, 1.0));
    std::printf("\n");
  }
  const Series& bare = series[0];
  const Series& boxed = series[static_cast<std::size_t>(Way::Sandbox)];
  std::printf("the curl process: bare %.2f ms, in the sandbox %.2f ms: %.2f x the median\n", percentile(bare.process, 0.5),
              percentile(boxed.process, 0.5), percentile(boxed.process, 0.5) / percentile(bare.process, 0.5));
  std::printf("load after: %s\n", loadavg().c_str());
}

// What the proxy's decision on a public address costs (the rule read from this machine's
// interfaces as it stands), beside a read of every interface (getifaddrs), as a connection meets
// them: `apart` between calls, so the processor may have gone idle meanwhile, and back to back.
void measure_decision() {
  const auto time_us = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  const auto decide = [] {
    if (sandbox::sandbox_proxy_refusal("93.184.215.14", 443)) std::exit(1);  // public: let through
  };
  const auto read_all = [] {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) ::freeifaddrs(list);
  };
  for (const auto apart : {std::chrono::milliseconds(10), std::chrono::milliseconds(0)}) {
    std::vector<double> decision, interfaces;
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(apart);
      if (i % 2 == 0) decision.push_back(time_us(decide));
      else interfaces.push_back(time_us(read_all));
    }
    std::printf("the decision on a public address, %lld ms apart: %.1f us (p90 %.1f); a read of every interface (getifaddrs): "
                "%.1f us (p90 %.1f)\n",
                static_cast<long long>(apart.count()), percentile(decision, 0.5), percentile(decision, 0.9),
                percentile(interfaces, 0.5), percentile(interfaces, 0.9));
  }
}

}  // namespace

// N processes that keep a processor each busy until they are killed.
struct Spinners {
  std::vector<pid_t> pids;
  explicit Spinners(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Spinners() {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int load = 0;
  if (auto it = std::find(args.begin(), args.end(), "--load"); it != args.end() && it + 1 != args.end()) {
    load = std::atoi((it + 1)->c_str());
    args.erase(it, it + 2);
  }
  bool floor_copy = false;
  if (auto it = std::find(args.begin(), args.end(), "--floor-copy"); it != args.end()) {
    floor_copy = true;
    args.erase(it);
  }
  const int pairs = !args.empty() ? std::atoi(args[0].c_str()) : 200;
  std::vector<std::size_t> sizes = {std::size_t{1} << 20, 4096};
  if (args.size() > 1) sizes = {static_cast<std::size_t>(std::atol(args[1].c_str()))};
  zv_testing::TempHome home;
  // The program's data folder, as a running program has it (the proxy watches its settings file there).
  std::filesystem::create_directories(home.data());
  sandbox::install_sandbox_env({.init = ZELVIK_SANDBOX_INIT_PATH});
  if (auto ok = sandbox::command_sandbox_available(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    return 1;
  }
  const Spinners spinning(load);
  measure_decision();
  if (load > 0) std::printf("%d processes spinning meanwhile\n", load);
  for (const std::size_t bytes : sizes) measure(pairs, bytes, home.dir(), floor_copy);
  return 0;
}
