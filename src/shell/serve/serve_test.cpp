#include "shell/serve/serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "app/context.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/strings.hpp"
#include "shell/serve/gate.hpp"
#include "testing/http_server.hpp"
#include "testing/wait.hpp"

namespace {

struct Response {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    auto h = core::ascii_lower(head);
    auto pos = h.find("\r\n" + core::ascii_lower(name) + ":");
    if (pos == std::string::npos) return {};
    auto start = pos + name.size() + 3;
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
};

void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early on a refused request
    done += static_cast<std::size_t>(n);
  }
}

std::string decode_chunked(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t len = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    out += body.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return out;
}

Response http_exchange(std::uint16_t port, const std::string& request) {
  Response r;
  int fd = zv_testing::connect_to_loopback(port);
  if (fd < 0) return r;
  send_all(fd, request);
  std::string raw;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  r.head = raw.substr(0, split);
  r.body = raw.substr(split + 4);
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  if (r.header("Transfer-Encoding") == "chunked") r.body = decode_chunked(r.body);
  return r;
}

// The page's event stream on a connection of its own, asked for with the run's token.
class EventStream {
 public:
  EventStream(std::uint16_t port, const std::string& host) : fd_(zv_testing::connect_to_loopback(port)) {
    if (fd_ >= 0) send_all(fd_, "GET /events?token=secret-token HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Reads until `needle` has come; false when the stream ended before.
  bool read_until(const std::string& needle) {
    char buf[4096];
    while (got_.find(needle) == std::string::npos) {
      const auto n = fd_ < 0 ? -1 : ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // All that came so far.
  const std::string& got() const { return got_; }
  // The connection, no longer closed with this.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  std::string got_;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::add_sync(table_, "echo", {"value"}, [](core::Json v) -> core::Result<core::Json> { return v; });
    core::add_sync(table_, "emit", {"name", "payload"}, [](std::string name, core::Json payload) -> core::Status {
      core::emit_event(name, payload);
      return {};
    });
    core::add_task(table_, "count_on", {"onEvent"}, [](core::Channel ch) -> core::Result<core::Json> {
      for (int i = 1; i <= 3; ++i) ch.send(core::Json::object({{"i", core::Json(i)}}));
      return core::Json("sent");
    });
    core::add_sync(table_, "purrnest_fail", {}, []() -> core::Status { return core::fail("没有猫"); },
                   core::Form::Bare);
    context_ = app::build_app_context(app::embedded_assets());
    shell_ = std::make_unique<shell::serve::ServeShell>(shell::serve::Options{0, "secret-token"});
    ASSERT_TRUE(shell_->build(context_, table_));
    loop_ = std::thread([this] { shell_->run_event_loop(); });
    port_ = shell_->port();
  }
  void TearDown() override {
    shell_->quit();
    loop_.join();
    shell_.reset();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  Response invoke(const std::string& body, const std::string& extra_headers = {},
                  const std::string& auth = "Bearer secret-token") {
    std::string req = "POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
    return http_exchange(port_, req);
  }

  core::CommandTable table_;
  app::AppContext context_;
  std::unique_ptr<shell::serve::ServeShell> shell_;
  std::thread loop_;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(ServeTest, InvokeResolvesAndRejects) {
  auto ok = invoke(R"({"cmd":"echo","args":{"value":{"a":[1,"x"]}}})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"data":{"a":[1,"x"]},"error":null})");
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "");

  auto bare = invoke(R"({"cmd":"purrnest_fail"})");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, "\"没有猫\"");
}

TEST_F(ServeTest, AnswersTheProgramVersionAsTheDesktopShellDoes) {
  auto r = invoke(R"({"cmd":"plugin:app|version","args":{}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, core::json_quote(context_.version));
  EXPECT_FALSE(context_.version.empty());
  // Other shell commands stay unknown here.
  EXPECT_EQ(invoke(R"({"cmd":"plugin:app|name","args":{}})").status, 400);
}

TEST_F(ServeTest, MalformedCallsGetClearErrors) {
  struct Case {
    const char* what;
    std::string body, headers, auth;
    int status;
    std::string reply;
  } cases[] = {
      {"unknown command", R"({"cmd":"Echo","args":{}})", "", "Bearer secret-token", 400, "\"Command Echo not found\""},
      {"missing key", R"({"cmd":"echo","args":{}})", "", "Bearer secret-token", 400,
       "\"command echo missing required key value\""},
      {"args not an object", R"({"cmd":"echo","args":[1]})", "", "Bearer secret-token", 400,
       "\"invalid args for command `echo`: `args` must be an object\""},
      {"bad JSON", R"({"cmd":"echo",)", "", "Bearer secret-token", 400, ""},
      {"no cmd", R"({"args":{}})", "", "Bearer secret-token", 400, ""},
      {"cmd not text", R"({"cmd":5})", "", "Bearer secret-token", 400, "\"请求无效: \\\"cmd\\\" 必须是命令名（文本）\""},
      {"missing token", R"({"cmd":"echo","args":{"value":1}})", "", "", 401, "\"缺少或错误的访问令牌\""},
      {"wrong token", R"({"cmd":"echo","args":{"value":1}})", "", "Bearer secret-tokem", 401, ""},
      {"token as basic auth", R"({"cmd":"echo","args":{"value":1}})", "", "Basic secret-token", 401, ""},
      {"foreign origin", R"({"cmd":"echo","args":{"value":1}})", "Origin: http://evil.example\r\n",
       "Bearer secret-token", 403, "\"Origin 不被允许\""},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.body, c.headers, c.auth);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.what;
    else EXPECT_TRUE(r.body.starts_with("\"")) << c.what << ": " << r.body;  // always a JSON string
  }

  auto same_origin = invoke(R"({"cmd":"echo","args":{"value":1}})", "Origin: http://" + host() + "\r\n");
  EXPECT_EQ(same_origin.status, 200);

  // A DNS name rebound to 127.0.0.1 still carries its own Host.
  auto rebound = http_exchange(port_, "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
                                     "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
  auto get_invoke = http_exchange(port_, "GET /invoke HTTP/1.1\r\nHost: " + host() +
                                        "\r\nAuthorization: Bearer secret-token\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get_invoke.status, 405);
}

// A message that names two commands, or carries a key beside cmd and args, runs none of them.
TEST_F(ServeTest, AnAmbiguousMessageRunsNothing) {
  int runs = 0;
  core::add_sync(table_, "mark", {}, [&runs]() -> core::Status {
    ++runs;
    return {};
  });
  struct Case {
    std::string body, reply;
  } cases[] = {
      {R"({"cmd":"echo","args":{"value":1},"cmd":"mark"})", R"("请求无效: 键 \"cmd\" 重复")"},
      {R"({"cmd":"mark","args":{},"args":{}})", R"("请求无效: 键 \"args\" 重复")"},
      {R"({"cmd":"mark","args":{},"then":"mark"})", R"("请求无效: 未知的键 \"then\"")"},
      {R"({"cmd":["mark"]})", R"("请求无效: \"cmd\" 必须是命令名（文本）")"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(invoke(R"({"cmd":"mark"})").status, 200);
  EXPECT_EQ(runs, 1);
}

TEST_F(ServeTest, OversizedBodyIsRefusedBeforeReading) {
  std::string req = "POST /invoke HTTP/1.1\r\nHost: " + host() +
                    "\r\nAuthorization: Bearer secret-token\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(shell::serve::kMaxBodyBytes + 1) + "\r\n\r\n{";
  auto r = http_exchange(port_, req);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "\"请求体过大（上限 64 MiB）\"");
}

TEST_F(ServeTest, PageIsServedWithPolicy) {
  auto r = http_exchange(port_, "GET /settings?tab=cron HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<div id=\"root\">"), std::string::npos);
  auto csp = r.header("Content-Security-Policy");
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-")) << csp;
  auto md = http_exchange(port_, "GET /legal/privacy.md HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(md.status, 200);
  EXPECT_EQ(md.header("Content-Security-Policy"), "");
  EXPECT_TRUE(md.body.starts_with("# "));
}

TEST_F(ServeTest, EventsReachTheStream) {
  auto denied = http_exchange(port_, "GET /events?token=nope HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(denied.status, 401);

  EventStream stream(port_, host());
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(stream.read_until(": connected"));
  EXPECT_NE(stream.got().find("text/event-stream"), std::string::npos);
  auto r = invoke(R"({"cmd":"emit","args":{"name":"zelvik-test-event","payload":{"n":7,"t":"多行\n文本"}}})");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(stream.read_until("data: {\"n\":7,\"t\":\"多行\\n文本\"}\n\n"));
  EXPECT_NE(stream.got().find("event: zelvik-test-event\n"), std::string::npos);
}

TEST_F(ServeTest, ChannelMessagesGoOutInOrderTaggedWithTheChannel) {
  EventStream stream(port_, host());
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(stream.read_until(": connected"));
  auto r = invoke(R"({"cmd":"count_on","args":{"onEvent":"__CHANNEL__:281474976710655"}})");
  EXPECT_EQ(r.body, R"({"ok":true,"data":"sent","error":null})");
  // The reply went out after the messages: they are all on the stream.
  ASSERT_TRUE(stream.read_until("{\"i\":3}"));
  const std::string& got = stream.got();
  const std::string frame = "event: __channel__\ndata: {\"channel\":281474976710655,\"message\":{\"i\":";
  const auto a = got.find(frame + "1}}"), b = got.find(frame + "2}}"), c = got.find(frame + "3}}");
  ASSERT_NE(a, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  auto bad = invoke(R"({"cmd":"count_on","args":{"onEvent":"__CHANNEL__:x"}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("invalid args `onEvent` for command `count_on`"), std::string::npos) << bad.body;
}

namespace {

std::size_t open_sockets();

// A client's connection kept open between its calls, each answer read by its length.
class KeptClient {
 public:
  explicit KeptClient(std::uint16_t port) : fd_(zv_testing::connect_to_loopback(port)) {
    // A server that never answers fails the test instead of hanging it.
    const timeval limit{zv_testing::kWaitLimit.count(), 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~KeptClient() { close(); }
  KeptClient(const KeptClient&) = delete;
  KeptClient& operator=(const KeptClient&) = delete;

  void send(const std::string& request) { send_all(fd_, request); }
  // The next answer on the connection; status 0 when it ended first.
  Response read_answer() {
    Response r;
    std::size_t split;
    while ((split = got_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return r;
    r.head = got_.substr(0, split);
    const std::string length = r.header("Content-Length");
    const std::size_t body = length.empty() ? 0 : std::stoul(length);
    while (got_.size() < split + 4 + body)
      if (!more()) return r;
    r.body = got_.substr(split + 4, body);
    got_.erase(0, split + 4 + body);
    r.status = std::stoi(r.head.substr(9, 3));
    return r;
  }
  Response call(const std::string& request) {
    send(request);
    return read_answer();
  }
  // The server has closed the connection: its end came, with nothing before it.
  bool ended_by_server() {
    char c;
    return got_.empty() && ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A read met the connection's end (not the wait's limit).
  bool ended() const { return ended_; }

 private:
  bool more() {
    char buf[65536];
    const auto n = fd_ < 0 ? -1 : ::recv(fd_, buf, sizeof buf, 0);
    ended_ = n == 0;
    if (n <= 0) return false;
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string got_;
  bool ended_ = false;
};

// The server on a clock that stands still unless a test moves it: a kept connection is closed
// only by its peer or by room being needed, or once a test moved the clock past its idle time.
class KeptConnections : public ServeTest {
 protected:
  void SetUp() override {
    core::set_clock(clock_);
    ServeTest::SetUp();
  }
  void TearDown() override {
    ServeTest::TearDown();
    core::set_clock(nullptr);
  }
  std::string call_request(const std::string& body, const std::string& auth = "Bearer secret-token") const {
    std::string req = "POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    return req + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::shared_ptr<core::FixedClock> clock_ = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{});
};

}  // namespace

namespace {

// This process's sockets of connections to the port (the server's ends), and whether each sends
// its writes at once (TCP_NODELAY).
std::vector<bool> server_ends_without_delay(std::uint16_t port) {
  std::vector<bool> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
      continue;
    int on = 0;
    socklen_t olen = sizeof on;
    out.push_back(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &olen) == 0 && on);
  }
  return out;
}

}  // namespace

// An answer leaves its connection open for the next call, its client told for how long; each call
// on it is judged as one on a new connection would be (the page itself, a call without the token).
// The server's end sends each write at once: an answer is more than one (its head, its body), and
// a kept connection's next answer waited for the client's delayed acknowledgement otherwise (40 ms).
TEST_F(KeptConnections, AKeptConnectionServesTheNextCall) {
  KeptClient c(port_);
  const auto first = c.call(call_request(R"({"cmd":"echo","args":{"value":1}})"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true,"data":1,"error":null})");
  EXPECT_EQ(first.header("Keep-Alive"), "timeout=15");
  EXPECT_EQ(first.header("Connection"), "");
  const auto ends = server_ends_without_delay(port_);
  EXPECT_FALSE(ends.empty());
  EXPECT_TRUE(std::all_of(ends.begin(), ends.end(), [](bool on) { return on; }));
  const auto second = c.call(call_request(R"({"cmd":"echo","args":{"value":2}})"));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"ok":true,"data":2,"error":null})");
  const auto page = c.call("GET /settings HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(c.call(call_request(R"({"cmd":"echo","args":{"value":3}})", "")).status, 401);
}

// A client that sends its next call the moment an answer has come, call after call, has every one
// answered on its one connection: that call arriving while the server looks at what was read of
// the stream is not taken for one read ahead (the connection was ended under it otherwise).
TEST_F(KeptConnections, CallsSentTheMomentTheirAnswerCameAreAllAnswered) {
  KeptClient c(port_);
  for (int i = 0; i < 10000; ++i) {
    const auto r = c.call(call_request(R"({"cmd":"echo","args":{"value":)" + std::to_string(i) + "}}"));
    ASSERT_EQ(r.body, R"({"ok":true,"data":)" + std::to_string(i) + R"(,"error":null})") << "call " << i;
  }
}

// A kept connection no next call came on is closed once its idle time has passed (the clock is
// moved on until then: the door takes the connection back a moment after the answer went out).
// Its second call answered on it shows it was kept: a connection ended with its answer is closed
// "after its time" too.
TEST_F(KeptConnections, AnIdleKeptConnectionIsClosedAfterItsTime) {
  const auto idle = shell::serve::GateLimits{}.kept_idle;
  KeptClient c(port_);
  EXPECT_EQ(c.call(call_request(R"({"cmd":"echo","args":{"value":1}})")).status, 200);
  ASSERT_EQ(c.call(call_request(R"({"cmd":"echo","args":{"value":2}})")).body, R"({"ok":true,"data":2,"error":null})")
      << "the connection was not kept";
  EXPECT_TRUE(zv_testing::until([&] {
    clock_->advance(idle / 4);
    return c.ended_by_server();
  }));
}

namespace {

// This process's sockets in CLOSE-WAIT: their peer closed them and nothing here has.
std::size_t close_wait_sockets() {
  std::set<std::string> waiting;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[10];
      for (auto& x : f) fields >> x;
      if (f[3] == "08") waiting.insert(f[9]);
    }
  }
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[") && waiting.count(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

}  // namespace

// Clients that close their kept connection between calls (a closed tab, curl ending) leave the
// server no socket in CLOSE-WAIT: it lets each go as it sees the close, not at its idle time. Each
// had its second call answered on it, so each was kept when its client closed it.
TEST_F(KeptConnections, APeerThatClosesAKeptConnectionLeavesNoCloseWait) {
  const std::size_t before = open_sockets();
  for (int i = 0; i < 20; ++i) {
    KeptClient c(port_);
    ASSERT_EQ(c.call(call_request(R"({"cmd":"echo","args":{"value":1}})")).status, 200) << i;
    ASSERT_EQ(c.call(call_request(R"({"cmd":"echo","args":{"value":2}})")).status, 200) << i << ": the connection was not kept";
  }
  std::size_t waiting = 0, open = 0;
  EXPECT_TRUE(zv_testing::until([&] { return (waiting = close_wait_sockets()) == 0 && (open = open_sockets()) <= before; }))
      << waiting << " in CLOSE-WAIT, " << open << " sockets open, " << before << " before";
}

// A next call sent before the answer to the one before (pipelined) on a kept connection is not
// lost in the server's buffer: it is answered on the connection, or the connection ends after the
// answer before it, as its client must expect one may. (The pair follows a call answered alone,
// so it goes on a connection the server kept.)
TEST_F(KeptConnections, ACallSentAheadIsAnsweredOrTheConnectionEnds) {
  KeptClient c(port_);
  ASSERT_EQ(c.call(call_request(R"({"cmd":"echo","args":{"value":1}})")).status, 200);
  c.send(call_request(R"({"cmd":"echo","args":{"value":2}})") + call_request(R"({"cmd":"echo","args":{"value":3}})"));
  const auto first = c.read_answer();
  EXPECT_EQ(first.body, R"({"ok":true,"data":2,"error":null})") << "the connection was not kept";
  const auto second = c.read_answer();
  if (second.status != 0) {
    EXPECT_EQ(second.body, R"({"ok":true,"data":3,"error":null})");
  } else {
    EXPECT_TRUE(c.ended()) << "the call sent ahead was neither answered nor its connection ended";
  }
}

namespace {

// Sockets only: the loop makes a few descriptors of its own on first use (GLib's worker context
// the first time a stream is closed asynchronously), which are not a stream's.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Opens an event stream and reads up to its first comment; -1 when that fails.
int open_event_stream(std::uint16_t port, const std::string& host) {
  EventStream stream(port, host);
  return stream.read_until(": connected") ? stream.release() : -1;
}

}  // namespace

// A page that reloads closes its stream while the server has nothing to write to it: the server
// notices the close on its own and lets go of the socket, while the streams still open keep
// receiving. Five hundred streams in rounds, as many reloads would make them.
TEST_F(ServeTest, ClosedEventStreamsAreReleased) {
  const std::size_t idle = open_sockets();
  const int keeper = open_event_stream(port_, host());
  ASSERT_GE(keeper, 0);
  for (int round = 0; round < 5; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
      const int fd = open_event_stream(port_, host());
      ASSERT_GE(fd, 0) << "round " << round << ", stream " << i;
      fds.push_back(fd);
    }
    // Events reach them while they are open (a turn's), then their pages go away while the
    // server has nothing more to send.
    EXPECT_EQ(invoke(R"({"cmd":"emit","args":{"name":"zelvik-turn","payload":{"n":0}}})").status, 200);
    for (int fd : fds) ::close(fd);
    // Only the kept stream (its two ends) stays beyond what was open when idle.
    std::size_t now = 0;
    EXPECT_TRUE(zv_testing::until([&] { return (now = open_sockets()) <= idle + 2; }))
        << "round " << round << ": " << now << " sockets open, " << idle << " when idle";
  }
  auto r = invoke(R"({"cmd":"emit","args":{"name":"zelvik-after","payload":{"n":1}}})");
  EXPECT_EQ(r.status, 200);
  std::string got;
  char buf[4096];
  while (got.find("event: zelvik-after\ndata: {\"n\":1}") == std::string::npos) {
    auto n = ::recv(keeper, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(keeper);
}

namespace {

// The listening socket's accept queue length, as the kernel keeps it (TCP_INFO's tcpi_sacked of a
// listening socket).
int listen_backlog_of_port(std::uint16_t port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || ntohs(addr.sin_port) != port) continue;
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) return static_cast<int>(info.tcpi_sacked);
  }
  return -1;
}

}  // namespace

// A page that opens many connections at once (a reload with its assets, many tabs, a test run)
// finds room in the accept queue instead of being dropped while the loop is busy, and those
// without the token beyond the few served at a time wait their turn: all are answered.
TEST(ServeListen, ManyConnectionsAtOnceAreAllServedInTurn) {
  core::CommandTable table;
  app::AppContext context = app::build_app_context(app::embedded_assets());
  shell::serve::ServeShell shell(shell::serve::Options{0, "t"});
  ASSERT_TRUE(shell.build(context, table));
  int most = 4096;  // what the server asks for, as far as the kernel allows
  std::ifstream("/proc/sys/net/core/somaxconn") >> most;
  EXPECT_EQ(listen_backlog_of_port(shell.port()), std::min(most, 4096));

  // All connect and ask while the loop is not running yet: more than are served at once (64),
  // within the budget (256).
  constexpr int kConnections = 200;
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell.port()) + "\r\nConnection: close\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = zv_testing::connect_to_loopback(shell.port());
    ASSERT_GE(fd, 0) << i;
    // One never served fails the test instead of hanging it.
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    send_all(fd, request);
    fds.push_back(fd);
  }
  std::thread loop([&] { shell.run_event_loop(); });
  int ok = 0;
  for (int fd : fds) {
    std::string raw;
    char buf[16384];
    for (long n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ok += raw.starts_with("HTTP/1.1 200 ");
    ::close(fd);
  }
  shell.quit();
  loop.join();
  EXPECT_EQ(ok, kConnections);
}

TEST(ServeListen, APortAlreadyTakenIsRefusedWithTheSystemsReason) {
  core::CommandTable table;
  app::AppContext context = app::build_app_context(app::embedded_assets());
  shell::serve::ServeShell first(shell::serve::Options{0, "t"});
  ASSERT_TRUE(first.build(context, table));
  shell::serve::ServeShell second(shell::serve::Options{first.port(), "t"});
  const core::Status taken = second.build(context, table);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "无法在 127.0.0.1:" + std::to_string(first.port()) + " 上监听: bind: " + core::errno_text(EADDRINUSE));
}

// Past the connections its descriptors allow, the door takes no more: the rest wait in the
// listening socket's queue, each taken once one handed on has ended, and none is refused.
TEST(ServeGate, PastItsDescriptorsItStopsAcceptingAndTheQueueHoldsTheRest) {
  using shell::serve::ConnectionGate;
  constexpr std::size_t kRoom = 4, kClients = 12;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> handed;  // not yet ended
  std::size_t most = 0, total = 0;
  shell::serve::GateLimits limits;
  limits.connections = kRoom;
  auto gate = ConnectionGate::open(0, "tok", limits, [&](int fd, std::optional<shell::serve::Origin> counted, std::size_t) {
    EXPECT_FALSE(counted);
    std::lock_guard lock(mu);
    handed.push_back(fd);
    most = std::max(most, handed.size());
    ++total;
    changed.notify_all();
  });
  ASSERT_TRUE(gate) << gate.error().message;
  const std::string head = "POST /invoke HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Length: 0\r\n\r\n";
  std::vector<int> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    const int fd = zv_testing::connect_to_loopback((*gate)->port());
    ASSERT_GE(fd, 0) << i;
    send_all(fd, head);
    clients.push_back(fd);
  }
  // Each one ended lets the next in, until all were taken.
  for (std::size_t ended = 0; ended < kClients; ++ended) {
    int fd = -1;
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, zv_testing::kWaitLimit, [&] { return handed.size() == std::min(kRoom, kClients - ended); }))
          << "handed " << handed.size() << " after " << ended << " ended";
      fd = handed.front();
      handed.erase(handed.begin());
    }
    ::close(fd);
    (*gate)->owner_ended();
  }
  EXPECT_EQ(total, kClients);
  EXPECT_EQ(most, kRoom);
  // None was answered by the door (a refusal is an answer before the close).
  for (int fd : clients) {
    char c;
    EXPECT_LE(::recv(fd, &c, 1, MSG_DONTWAIT), 0) << "the door answered a connection it took";
    ::close(fd);
  }
  (*gate)->stop();
}

// A connection the server hands back after its answer is held again and counted as the door
// counts any: past the descriptors it allows, or past its user's share, the oldest one idle is
// closed, unanswered, to make room for a new one.
TEST(ServeGate, KeptConnectionsCountAgainstTheDoorsBounds) {
  using shell::serve::ConnectionGate;
  using shell::serve::Origin;
  const std::string owner_head = "POST /invoke HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Length: 0\r\n\r\n";
  shell::serve::GateLimits descriptors, share;
  descriptors.connections = 3;
  share.untrusted = 3;
  struct Case {
    const char* what;
    shell::serve::GateLimits limits;
    std::string newcomer;
  } cases[] = {
      {"the descriptors", descriptors, owner_head},
      {"the user's share", share, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  // Idle times that never run out: only room being needed closes a kept connection here.
  core::set_clock(std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{}));
  struct PutBack {
    ~PutBack() { core::set_clock(nullptr); }
  } put_back;
  for (const auto& c : cases) {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::pair<int, std::optional<Origin>>> handed;
    auto gate = ConnectionGate::open(0, "tok", c.limits, [&](int fd, std::optional<Origin> counted, std::size_t) {
      std::lock_guard lock(mu);
      handed.emplace_back(fd, counted);
      changed.notify_all();
    });
    ASSERT_TRUE(gate) << gate.error().message;
    auto next_handed = [&](std::size_t n) {
      std::unique_lock lock(mu);
      EXPECT_TRUE(changed.wait_for(lock, zv_testing::kWaitLimit, [&] { return handed.size() >= n; })) << c.what;
      return handed.size() >= n ? handed[n - 1] : std::pair<int, std::optional<Origin>>{-1, std::nullopt};
    };
    // Three calls answered, each connection handed back as the server does, then let go there.
    std::vector<int> clients;
    for (std::size_t i = 0; i < 3; ++i) {
      clients.push_back(zv_testing::connect_to_loopback((*gate)->port()));
      send_all(clients.back(), owner_head);
      const auto [fd, counted] = next_handed(i + 1);
      ASSERT_GE(fd, 0) << c.what;
      std::string request(owner_head.size(), '\0');
      ASSERT_EQ(::recv(fd, request.data(), request.size(), MSG_WAITALL), static_cast<ssize_t>(request.size()));
      (*gate)->keep(core::UniqueFd(fd), counted);
      (*gate)->owner_ended();
    }
    const int newcomer = zv_testing::connect_to_loopback((*gate)->port());
    send_all(newcomer, c.newcomer);
    const auto [fd, counted] = next_handed(4);
    EXPECT_GE(fd, 0) << c.what;
    // The oldest idle one made room: closed with nothing said; the others are still held.
    char byte;
    EXPECT_TRUE(zv_testing::until([&] { return ::recv(clients[0], &byte, 1, MSG_DONTWAIT) == 0; })) << c.what;
    for (int i : {1, 2}) EXPECT_LT(::recv(clients[static_cast<std::size_t>(i)], &byte, 1, MSG_DONTWAIT), 0) << c.what << ": " << i;
    (*gate)->stop();
    if (fd >= 0) ::close(fd);
    for (int client : clients) ::close(client);
    ::close(newcomer);
  }
}

// How long the request a head begins is, as the server will read it: its head and the body its
// length says; 0 where the head does not tell (the connection is then not kept after its answer).
TEST(ServeGate, MeasuresRequests) {
  struct Case {
    std::string bytes;
    std::size_t length;
  } cases[] = {
      {"POST /invoke HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", 44 + 5},
      {"POST /invoke HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 44 + 5},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 27},
      {"GET / HTTP/1.1\nHost: h\n\nGET / HTTP/1.1\n", 24},
      {"POST / HTTP/1.1\r\ncontent-length:  12 \r\n\r\n", 41 + 12},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n", 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nabcde", 0},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::serve::request_length(c.bytes), c.length) << c.bytes;
}

// What the door reads of a request head before the server sees it: whether it has all come, and
// whether it carries the run's token where the page puts it.
TEST(ServeGate, JudgesHeads) {
  using shell::serve::HeadVerdict;
  struct Case {
    std::string head;
    HeadVerdict verdict;
  } cases[] = {
      {"POST /invoke HTTP/1.1\r\nHost: h\r\n", HeadVerdict::Incomplete},
      {"", HeadVerdict::Incomplete},
      {"POST /invoke HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer tok\r\n\r\n{\"cmd\"", HeadVerdict::Owner},
      {"POST /invoke HTTP/1.1\r\nauthorization:Bearer tok\r\n\r\n", HeadVerdict::Owner},
      {"POST /invoke HTTP/1.1\nAuthorization: Bearer tok\n\n", HeadVerdict::Owner},
      {"POST /invoke HTTP/1.1\r\nAuthorization: Bearer tok2\r\n\r\n", HeadVerdict::Other},
      {"POST /invoke HTTP/1.1\r\nAuthorization: Basic tok\r\n\r\n", HeadVerdict::Other},
      {"POST /invoke HTTP/1.1\r\nHost: h\r\n\r\n", HeadVerdict::Other},
      {"POST /other HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n", HeadVerdict::Other},
      {"GET /events?token=tok HTTP/1.1\r\n\r\n", HeadVerdict::Owner},
      {"GET /events?x=1&token=tok HTTP/1.1\r\n\r\n", HeadVerdict::Owner},
      {"GET /events?token=to HTTP/1.1\r\n\r\n", HeadVerdict::Other},
      {"GET /events?mytoken=tok HTTP/1.1\r\n\r\n", HeadVerdict::Other},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", HeadVerdict::Other},
      {"garbage\r\n\r\n", HeadVerdict::Other},
      {"GET / HTTP/1.1\r\nX: " + std::string(shell::serve::kMaxHeadBytes, 'x'), HeadVerdict::TooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::serve::judge_head(c.head, "tok"), c.verdict) << c.head.substr(0, 80);
}
