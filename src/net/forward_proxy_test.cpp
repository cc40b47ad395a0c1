// The forwarding proxy on real Unix sockets in front of a stand-in server on 127.0.0.1, with a
// refusal rule of the test's own (the program's rule is the agent's), and a stand-in upstream
// that records what it is asked.

#include "net/forward_proxy.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_home.hpp"
#include "testing/tinyproxy.hpp"
#include "testing/wait.hpp"

namespace net {
namespace {

using zv_testing::TestServer;

TEST(ProxyAuthority, Forms) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: malformed
    int port;
  };
  const Case cases[] = {
      {"example.com:443", "example.com", 443},
      {"[::1]:8080", "::1", 8080},
      {"1.2.3.4:1", "1.2.3.4", 1},
      {"example.com", nullptr, 0},
      {"example.com:", nullptr, 0},
      {":443", nullptr, 0},
      {"example.com:0", nullptr, 0},
      {"example.com:65536", nullptr, 0},
      {"example.com:44x", nullptr, 0},
      {"example.com:+443", nullptr, 0},
      {"::1:443", nullptr, 0},
      {"[::1:443", nullptr, 0},
      {"[::1]443", nullptr, 0},
      {"[example.com]:443", nullptr, 0},
      {"user@example.com:443", nullptr, 0},
      {"exa mple.com:443", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto d = parse_proxy_authority(c.text);
    if (!c.host) {
      EXPECT_FALSE(d) << c.text;
      continue;
    }
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
  }
}

using zv_testing::read_until;
using zv_testing::send_all;

int dial(const std::filesystem::path& socket) { return zv_testing::connect_to_unix(socket); }

// A proxy with entrances in the test's folder, served on a thread of the test. Its rule lets
// through 127.0.0.1 on the stand-in's port, and whatever `allowed` adds.
class ForwardProxyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server = {};
    proxy.reset();
  }
  void start(ForwardProxy::Options options = {}) {
    if (!options.refusal) {
      options.refusal = [this](std::string_view address, int port) -> std::optional<std::string> {
        if ((address == "127.0.0.1" && port == target.port()) || allowed.contains(std::string(address))) return std::nullopt;
        return "refused by the test's rule: " + std::string(address);
      };
    }
    proxy = std::make_unique<ForwardProxy>(std::move(options));
    ASSERT_TRUE(open("main"));
    server = std::jthread([this](std::stop_token stop) { proxy->serve(stop); });
  }
  bool open(const std::string& key) {
    auto opened = proxy->open_entrance(key, socket(key));
    EXPECT_TRUE(opened) << opened.error().message;
    return opened.has_value();
  }
  std::filesystem::path socket(const std::string& key) const { return dir.path() / (key + ".sock"); }
  std::string exchange(const std::string& request, const std::string& key = "main") const {
    const int fd = dial(socket(key));
    EXPECT_GE(fd, 0);
    send_all(fd, request);
    std::string out = read_until(fd);
    ::close(fd);
    return out;
  }
  std::string get(const std::string& url, const std::string& key = "main") const {
    return exchange("GET " + url + " HTTP/1.1\r\nHost: stand-in\r\nProxy-Connection: keep-alive\r\n\r\n", key);
  }
  // A tunnel to the stand-in whose request it holds unanswered: its connection, or -1 with the
  // proxy's answer in *refusal.
  int try_hold(const std::string& key, std::string* refusal) {
    const int fd = dial(socket(key));
    send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nGET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = read_until(fd, "\r\n\r\n");
    if (head == "HTTP/1.1 200 Connection established\r\n\r\n") return fd;
    *refusal = head + read_until(fd);
    ::close(fd);
    return -1;
  }
  // Holds up to n tunnels from the entrance; the refusals' answers go to *refusals.
  std::vector<int> hold(const std::string& key, int n, std::vector<std::string>* refusals) {
    std::vector<int> held;
    for (int i = 0; i < n; ++i) {
      std::string refusal;
      if (const int fd = try_hold(key, &refusal); fd >= 0) held.push_back(fd);
      else refusals->push_back(refusal);
    }
    return held;
  }
  // A tunnel to the stand-in whose request the stand-in holds unanswered.
  int held_tunnel(const std::string& key) {
    const int fd = dial(socket(key));
    send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nGET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string established = read_until(fd, "\r\n\r\n");
    EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n") << key;
    return fd;
  }

  zv_testing::TempDir dir{"proxy"};
  TestServer target{[](const std::string& request) -> std::optional<std::string> {
    if (request.find("GET /hold ") != std::string::npos) return std::nullopt;  // silence, connection held
    return zv_testing::http_reply(200, "from the stand-in", "Connection: close\r\n");
  }};
  std::set<std::string> allowed;
  std::unique_ptr<ForwardProxy> proxy;
  std::jthread server;
};

TEST_F(ForwardProxyTest, ForwardsPlainHttpAndTunnelsConnect) {
  start();
  const std::string plain = get(target.url("/hello?x=1"));
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200")) << plain;
  EXPECT_NE(plain.find("from the stand-in"), std::string::npos) << plain;
  ASSERT_TRUE(target.wait_requests(1));
  const std::string seen = target.requests()[0];
  EXPECT_TRUE(seen.starts_with("GET /hello?x=1 HTTP/1.1\r\n")) << seen;  // origin form
  EXPECT_EQ(seen.find("Proxy-Connection"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Host: stand-in\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Connection: close\r\n"), std::string::npos) << seen;

  const int fd = dial(socket("main"));
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string established = read_until(fd, "\r\n\r\n");
  EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");
  send_all(fd, "GET /tunnelled HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string through = read_until(fd);
  ::close(fd);
  EXPECT_NE(through.find("from the stand-in"), std::string::npos) << through;
  ASSERT_TRUE(target.wait_requests(2));
  EXPECT_TRUE(target.requests()[1].starts_with("GET /tunnelled HTTP/1.1")) << target.requests()[1];
}

TEST_F(ForwardProxyTest, CarriesLargeBodiesWholeBothWays) {
  // Bigger than every pipe and socket buffer on the way, and not a multiple of a page.
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  std::string up;
  for (std::size_t i = 0; up.size() < 2 * 1024 * 1024 + 5; ++i) up += std::to_string(i) + ",";
  TestServer echo([&](const std::string& request) -> std::optional<std::string> {
    return zv_testing::http_reply(200, zv_testing::body_of(request) + big, "Connection: close\r\n");
  });
  ForwardProxy::Options options;
  options.refusal = [](std::string_view, int) { return std::optional<std::string>(); };
  start(options);
  const std::string r = exchange("POST http://127.0.0.1:" + std::to_string(echo.port()) + "/echo HTTP/1.1\r\nHost: x\r\n" +
                                 "Content-Length: " + std::to_string(up.size()) + "\r\n\r\n" + up);
  const std::string body = r.substr(std::min(r.size(), r.find("\r\n\r\n") + 4));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r.substr(0, 200);
  EXPECT_EQ(body.size(), up.size() + big.size());
  EXPECT_TRUE(body == up + big) << "the body came back changed";
}

TEST_F(ForwardProxyTest, OneRefusedAddressRefusesTheDestinationWithTheRulesReason) {
  start();
  TestServer other([](const std::string&) { return zv_testing::http_reply(200, "other"); });
  const std::string q = std::to_string(other.port());
  for (const std::string& c : {"127.0.0.1:" + q, "localhost:" + q, "[::1]:" + q, "127.1:" + q}) {
    const std::string r = exchange("CONNECT " + c + " HTTP/1.1\r\nHost: " + c + "\r\n\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c << ": " << r;
    EXPECT_NE(r.find("refused by the test's rule: "), std::string::npos) << c << ": " << r;
  }
  EXPECT_TRUE(get("http://localhost:" + q + "/").starts_with("HTTP/1.1 403")) << "a name is judged by its addresses";
  EXPECT_TRUE(other.requests().empty());
  // Without a rule nothing is let through.
  TearDown();
  ForwardProxy::Options none;
  none.refusal = nullptr;
  proxy = std::make_unique<ForwardProxy>(std::move(none));
  ASSERT_TRUE(open("main"));
  server = std::jthread([this](std::stop_token stop) { proxy->serve(stop); });
  const std::string r = get(target.url("/"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 403")) << r;
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(ForwardProxyTest, BadInputIsAnsweredAndTheProxyKeepsServing) {
  start();
  struct Case {
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"CONNECT\r\n\r\n", "400"},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", "400"},
      {"CONNECT example.com:99999 HTTP/1.1\r\n\r\n", "400"},
      {"CONNECT [::1 HTTP/1.1\r\n\r\n", "400"},
      {"CONNECT  example.com:443 HTTP/1.1\r\n\r\n", "400"},
      {"CONNECT example.com:443 HTTP/2\r\n\r\n", "400"},
      {"CONNECT example.com:443 HTTP/1.1\r\nno colon here\r\n\r\n", "400"},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16), "400"},
      {"GET /relative HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"GET ftp://example.com/ HTTP/1.1\r\n\r\n", "400"},
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", "400"},
      {"GET http://user:pw@example.com/ HTTP/1.1\r\n\r\n", "400"},
      {"GET http://example.com/ HTTP/1.1\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n", "431"},
      {"CONNECT zv-unresolvable.invalid:443 HTTP/1.1\r\n\r\n", "502"},
  };
  for (const auto& c : cases) {
    const std::string r = exchange(c.request);
    EXPECT_TRUE(r.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.request.substr(0, 60) << ": " << r;
  }
  // An allowed address where nothing listens: the refused connect is told as such, not tunnelled.
  allowed.insert("127.0.0.2");
  const std::string closed = "127.0.0.2:" + std::to_string(zv_testing::free_port());
  for (const std::string& request : {"CONNECT " + closed + " HTTP/1.1\r\n\r\n", "GET http://" + closed + "/ HTTP/1.1\r\n\r\n"}) {
    const std::string r = exchange(request);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 502")) << request << r;
    EXPECT_NE(r.find("无法连接目标 127.0.0.2:"), std::string::npos) << r;
  }
  // A client that goes away before its head, and one that goes away in the middle of a tunnel.
  ::close(dial(socket("main")));
  const int fd = held_tunnel("main");
  ASSERT_TRUE(target.wait_requests(1));
  ::close(fd);
  EXPECT_TRUE(zv_testing::until([&] { return proxy->live_connections() == 0; })) << proxy->live_connections();
  EXPECT_NE(get(target.url("/after")).find("from the stand-in"), std::string::npos);
}

TEST_F(ForwardProxyTest, StopEndsOpenTunnels) {
  start();
  const int fd = held_tunnel("main");
  ASSERT_TRUE(target.wait_requests(1));
  EXPECT_EQ(proxy->live_connections(), 1u);
  server = {};  // asks to stop and joins: the held tunnel must not keep it
  EXPECT_EQ(proxy->live_connections(), 0u);
  EXPECT_EQ(read_until(fd), "");
  ::close(fd);
}

TEST_F(ForwardProxyTest, EachEntranceHasItsOwnShare) {
  ForwardProxy::Options options;
  options.entrance_share = 4;
  options.max_connections = 7;
  start(options);
  ASSERT_TRUE(open("greedy"));
  ASSERT_TRUE(open("other"));
  // The greedy entrance holds its whole share and asks for many more.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(held_tunnel("greedy"));
  ASSERT_TRUE(target.wait_requests(4));
  for (int i = 0; i < 40; ++i) {
    const std::string r = get(target.url("/more"), "greedy");
    ASSERT_TRUE(r.starts_with("HTTP/1.1 503")) << r;
    EXPECT_NE(r.find("本沙箱已有 4 个连接"), std::string::npos) << r;
  }
  EXPECT_EQ(proxy->live_connections("greedy"), 4u);
  // Another entrance still fetches, and may hold connections of its own up to the total.
  EXPECT_NE(get(target.url("/fetch"), "other").find("from the stand-in"), std::string::npos);
  ASSERT_TRUE(zv_testing::until([&] { return proxy->live_connections() == 4; })) << proxy->live_connections();
  held.push_back(held_tunnel("other"));
  held.push_back(held_tunnel("other"));
  held.push_back(held_tunnel("main"));
  ASSERT_TRUE(target.wait_requests(8));
  EXPECT_EQ(proxy->live_connections(), 7u);
  const std::string full = get(target.url("/full"), "other");
  EXPECT_TRUE(full.starts_with("HTTP/1.1 503")) << full;
  EXPECT_NE(full.find("代理连接数已满"), std::string::npos) << full;
  EXPECT_EQ(full.find("本沙箱"), std::string::npos) << full;

  // Closing an entrance ends its connections and removes its socket; the others' stay.
  EXPECT_TRUE(proxy->close_entrance("greedy"));
  EXPECT_FALSE(proxy->close_entrance("greedy"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_until(held[static_cast<std::size_t>(i)]), "") << i;
  EXPECT_TRUE(zv_testing::until([&] { return proxy->live_connections() == 3; })) << proxy->live_connections();
  EXPECT_FALSE(std::filesystem::exists(socket("greedy")));
  EXPECT_LT(dial(socket("greedy")), 0);
  EXPECT_NE(get(target.url("/again"), "other").find("from the stand-in"), std::string::npos);
  // A key that is open already cannot be opened again; a closed one can.
  EXPECT_FALSE(proxy->open_entrance("other", socket("other2")));
  EXPECT_TRUE(open("greedy"));
  EXPECT_NE(get(target.url("/back"), "greedy").find("from the stand-in"), std::string::npos);
  for (int fd : held) ::close(fd);
}

// Entrances that hold what they can leave every other entrance its reserve of 8, one opened
// before them and one opened after; what they hold past their reserves comes back to them as
// the others let go.
TEST_F(ForwardProxyTest, EntrancesHoldingWhatTheyCanLeaveEveryOtherItsReserve) {
  ForwardProxy::Options options;
  options.entrance_share = 32;
  options.max_connections = 64;
  options.reserved_for_new = 1;
  start(options);  // opens "main"
  for (const char* key : {"greedy-1", "greedy-2", "greedy-3", "quiet"}) ASSERT_TRUE(open(key));
  // Five open entrances' reserves and one more for an entrance yet to open: 48 of the 64 kept,
  // so the first to ask may hold 24 (8 of its own and 16 more), the next ones their reserves.
  std::vector<std::string> refusals;
  std::vector<int> greedy[3];
  const std::size_t expected[3] = {24, 8, 8};
  for (int g = 0; g < 3; ++g) {
    refusals.clear();
    const std::string key = "greedy-" + std::to_string(g + 1);
    greedy[g] = hold(key, 32, &refusals);
    EXPECT_EQ(greedy[g].size(), expected[g]) << key;
    ASSERT_EQ(refusals.size(), 32 - expected[g]) << key;
    EXPECT_TRUE(refusals[0].starts_with("HTTP/1.1 503")) << refusals[0];
    EXPECT_NE(refusals[0].find("代理连接数已满：其余的连接留给其他沙箱"), std::string::npos) << refusals[0];
  }
  ASSERT_TRUE(target.wait_requests(40));
  // The entrance opened before them and the one opened after still get 8 each, as does main.
  refusals.clear();
  std::vector<int> quiet = hold("quiet", 9, &refusals);
  EXPECT_EQ(quiet.size(), 8u);
  ASSERT_TRUE(open("late"));
  std::vector<int> late = hold("late", 8, &refusals);
  EXPECT_EQ(late.size(), 8u);
  std::vector<int> main = hold("main", 8, &refusals);
  EXPECT_EQ(main.size(), 8u);
  EXPECT_EQ(proxy->live_connections(), 64u);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("其余的连接留给其他沙箱"), std::string::npos) << refusals[0];
  // Once the first entrance closes (its 24 with it) and the quiet one lets go of its 8, another
  // may hold more again: the reserves of main, greedy-3, quiet, late and one entrance yet to
  // open keep 40, and with its own 8 held it may take 16 more.
  ASSERT_TRUE(proxy->close_entrance("greedy-1"));
  for (int fd : quiet) ::close(fd);
  ASSERT_TRUE(zv_testing::until([&] { return proxy->live_connections() == 32; })) << proxy->live_connections();
  refusals.clear();
  std::vector<int> more = hold("greedy-2", 24, &refusals);
  EXPECT_EQ(more.size(), 16u);
  for (auto* list : {&greedy[0], &greedy[1], &greedy[2], &late, &main, &more})
    for (int fd : *list) ::close(fd);
}

// A client's connection to the entrance's socket that sent `fd` along with `text`.
int hand_over(const std::filesystem::path& entrance, int fd, std::string_view text) {
  const int c = dial(entrance);
  EXPECT_EQ(zv_testing::send_with_fd(c, text, fd), static_cast<ssize_t>(text.size()));
  return c;
}

// A loopback listener handed over through `entrance` (its port in *port): the connection that
// handed it, which keeps it the proxy's while open.
int handed_listener(const std::filesystem::path& entrance, int* port) {
  const int listener = zv_testing::listen_on_loopback(port);
  const int control = hand_over(entrance, listener, kListenerHandOver);
  ::close(listener);
  return control;
}

// A client of an entrance hands a listening TCP socket over: the proxy takes connections there
// itself as that entrance's, until the client's connection or the entrance closes. Anything else
// attached is refused, and an entrance takes four at most.
TEST_F(ForwardProxyTest, AListenerHandedOverIsAnotherWayIntoItsEntrance) {
  ForwardProxy::Options options;
  options.entrance_share = 3;
  start(options);
  ASSERT_TRUE(open("sandbox"));
  const auto hand = [&](int fd, std::string_view text) { return hand_over(socket("sandbox"), fd, text); };
  // Open while the proxy keeps it, 0 once the proxy has closed it.
  const auto still_open = [](int c) {
    pollfd p{c, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  const auto refused = [](int at) {
    const int fd = zv_testing::connect_to_loopback(at);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  };
  int port = 0;
  const int listener = zv_testing::listen_on_loopback(&port);
  const int control = hand(listener, kListenerHandOver);
  ::close(listener);  // the proxy's now
  const auto via_listener = [&](const std::string& request, int at = 0) {
    const int fd = zv_testing::connect_to_loopback(at ? at : port);
    if (fd < 0) return std::string("<refused>");
    send_all(fd, request);
    std::string r = read_until(fd, "\r\n\r\n");
    if (!r.starts_with("HTTP/1.1 200 Connection established")) r += read_until(fd);
    ::close(fd);
    return r;
  };
  EXPECT_NE(via_listener("GET " + target.url("/through") + " HTTP/1.1\r\nHost: x\r\n\r\n").find("from the stand-in"),
            std::string::npos);
  // That connection is let go on the proxy's own thread once it sees the close; the share is
  // filled only after (on a busy machine the third CONNECT below could otherwise come first).
  ASSERT_TRUE(zv_testing::until([&] { return proxy->live_connections("sandbox") == 0; }));
  // Its connections are the entrance's: three held through it fill the share.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(zv_testing::connect_to_loopback(port));
    send_all(held.back(), "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nGET /hold HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_until(held.back(), "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  }
  EXPECT_EQ(proxy->live_connections("sandbox"), 3u);
  const std::string full = via_listener("GET " + target.url("/full") + " HTTP/1.1\r\n\r\n");
  EXPECT_NE(full.find("本沙箱已有 3 个连接"), std::string::npos) << full;
  EXPECT_TRUE(get(target.url("/fetch"), "sandbox").starts_with("HTTP/1.1 503")) << "the socket's clients share it";
  for (int fd : held) {  // reset: a TCP client that only closes reads as one that shut its sending
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  ASSERT_TRUE(zv_testing::until([&] { return proxy->live_connections("sandbox") == 0; }));

  // Refused: an attached descriptor that is not a listening TCP socket, one sent with a request,
  // and a fifth listener of the entrance. Each refused one is closed.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int connected = zv_testing::connect_to_loopback(target.port());
  int spare_port = 0;
  const int spare = zv_testing::listen_on_loopback(&spare_port);
  struct Case {
    const char* what;
    int fd;
    std::string text;
  };
  const Case cases[] = {{"a Unix socket", pair[0], std::string(kListenerHandOver)},
                        {"a connected TCP socket", connected, std::string(kListenerHandOver)},
                        {"a listener sent with a request", spare, "GET " + target.url("/x") + " HTTP/1.1\r\n\r\n"}};
  for (const auto& c : cases) {
    const int client = hand(c.fd, c.text);
    const std::string r = read_until(client);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << c.what << ": " << r;
    ::close(client);
  }
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(connected);
  ::close(spare);
  EXPECT_TRUE(refused(spare_port)) << "the listener sent with a request was not kept";
  std::vector<int> controls = {control};
  for (int i = 0; i < 4; ++i) {
    int p = 0;
    const int l = zv_testing::listen_on_loopback(&p);
    controls.push_back(hand(l, kListenerHandOver));
    ::close(l);
    if (i < 3) {  // taken: served before the next comes
      EXPECT_NE(via_listener("GET " + target.url("/n") + " HTTP/1.1\r\n\r\n", p).find("from the stand-in"), std::string::npos) << i;
    } else {
      EXPECT_EQ(read_until(controls.back()), "") << "a fifth listener is not taken";
      EXPECT_TRUE(refused(p));
    }
  }
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(still_open(controls[i])) << i;

  // The client that handed it over goes: the listener with it.
  ::close(control);
  EXPECT_TRUE(zv_testing::until([&] { return refused(port); }));
  // The entrance closes: its other listeners with it.
  EXPECT_TRUE(proxy->close_entrance("sandbox"));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(read_until(controls[i]), "") << i;
  for (int c : controls) ::close(c);
}

// A connection through a handed-over listener is taken once its first bytes are there, so the
// thread it wakes finds the head: one that stays silent holds no thread and none of the share,
// and is served as ever once it speaks. (Connections queue in order: one made after it and
// served meanwhile means it would have been taken by then.)
TEST_F(ForwardProxyTest, AHandedListenersConnectionIsTakenWithItsFirstBytes) {
  ForwardProxy::Options options;
  options.head_limit = std::chrono::minutes(5);  // a silent connection once taken stays counted
  // Silent, it is taken only after ten minutes: the test never races that wait, however slowly
  // the machine runs it.
  options.silent_taken_after = std::chrono::minutes(10);
  start(options);
  ASSERT_TRUE(open("sandbox"));
  int port = 0;
  const int control = handed_listener(socket("sandbox"), &port);
  const std::string request = "GET " + target.url("/late") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto served = [&](int fd) { return read_until(fd).find("from the stand-in") != std::string::npos; };
  int first = zv_testing::connect_to_loopback(port);
  send_all(first, request);
  ASSERT_TRUE(served(first)) << "the listener is the proxy's";
  ::close(first);
  ASSERT_TRUE(zv_testing::until([&] { return proxy->live_connections("sandbox") == 0; }));

  const int silent = zv_testing::connect_to_loopback(port);
  const int next = zv_testing::connect_to_loopback(port);
  send_all(next, request);
  EXPECT_TRUE(served(next));
  ::close(next);
  EXPECT_TRUE(zv_testing::until([&] { return proxy->live_connections("sandbox") == 0; }))
      << "the silent connection was taken before its bytes came";
  send_all(silent, request);
  EXPECT_TRUE(served(silent));
  ::close(silent);
  ::close(control);
}

// One that stays silent is taken once its time has passed, and then has the head limit as any.
TEST_F(ForwardProxyTest, AHandedListenersSilentConnectionIsTakenOnceItsTimeHasPassed) {
  ForwardProxy::Options options;
  options.silent_taken_after = std::chrono::milliseconds(300);
  options.head_limit = std::chrono::milliseconds(200);
  start(options);
  ASSERT_TRUE(open("sandbox"));
  int port = 0;
  const int control = handed_listener(socket("sandbox"), &port);
  const auto since = std::chrono::steady_clock::now();
  const int silent = zv_testing::connect_to_loopback(port);
  const std::string answer = read_until(silent);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  // Its silent time, then the head limit (waits are kept in whole milliseconds, so a little less).
  EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(480)) << "taken before its time";
  ::close(silent);
  ::close(control);
}

// Connections waiting for their first bytes are held up to the entrance's share; one past that
// is taken as ever (and holds its place). All of them end with their entrance.
TEST_F(ForwardProxyTest, WaitingConnectionsAreBoundedByTheShareAndEndWithTheirEntrance) {
  ForwardProxy::Options options;
  options.silent_taken_after = std::chrono::minutes(10);
  options.head_limit = std::chrono::minutes(5);
  start(options);
  ASSERT_TRUE(proxy->open_entrance("sandbox", socket("sandbox"), 2));
  int port = 0;
  const int control = handed_listener(socket("sandbox"), &port);
  // The listener is the proxy's once a connection through it is served.
  const int first = zv_testing::connect_to_loopback(port);
  send_all(first, "GET " + target.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(read_until(first).find("from the stand-in"), std::string::npos);
  ::close(first);
  ASSERT_TRUE(zv_testing::until([&] { return proxy->live_connections("sandbox") == 0; }));

  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(zv_testing::connect_to_loopback(port));
  EXPECT_TRUE(zv_testing::until([&] { return proxy->live_connections("sandbox") == 1; }))
      << "the third silent connection was held as well";
  EXPECT_TRUE(proxy->close_entrance("sandbox"));
  for (const int fd : silent) {
    EXPECT_EQ(read_until(fd), "") << "a connection outlived its entrance";
    ::close(fd);
  }
  ::close(control);
}

TEST_F(ForwardProxyTest, AConnectionWithoutAWholeHeadInTimeIsDropped) {
  zv_testing::LogCapture logs;
  ForwardProxy::Options options;
  options.head_limit = std::chrono::milliseconds(1000);
  start(options);
  // A tunnel whose head came at once lives on past the limit of the idle one opened after it.
  const int tunnel = held_tunnel("main");
  const int idle = dial(socket("main"));
  send_all(idle, "GET http://127.0.0.1:" + std::to_string(target.port()) + "/ HTTP/1.1\r\nHost: x\r\n");
  const std::string dropped = read_until(idle);
  ::close(idle);
  EXPECT_TRUE(dropped.starts_with("HTTP/1.1 408")) << dropped;
  EXPECT_NE(dropped.find("请求头超时"), std::string::npos) << dropped;
  EXPECT_EQ(logs.count(core::log::Level::Info, "代理断开未按时发完请求头的连接"), 1u);
  EXPECT_EQ(target.requests().size(), 1u);  // the tunnel's request only
  EXPECT_TRUE(zv_testing::until([&] { return proxy->live_connections() == 1; })) << proxy->live_connections();
  ::close(tunnel);
  EXPECT_TRUE(zv_testing::until([&] { return proxy->live_connections() == 0; }));
}

// A stand-in for the user's proxy: it records each request and answers a CONNECT with 200.
class RecordingUpstream {
 public:
  RecordingUpstream()
      : server_([](const std::string&) -> std::optional<std::string> { return "HTTP/1.1 200 Connection established\r\n\r\n"; }) {}
  Proxy proxy() const { return Proxy{"http://127.0.0.1:" + std::to_string(server_.port()), ""}; }
  std::vector<std::string> requests() { return server_.requests(); }
  bool wait_requests(std::size_t n) { return server_.wait_requests(n); }

 private:
  TestServer server_;
};

TEST_F(ForwardProxyTest, TheUpstreamIsAskedOnlyForCheckedAddresses) {
  RecordingUpstream upstream;
  ForwardProxy::Options options;
  options.upstream = [&] { return std::optional<Proxy>(upstream.proxy()); };
  allowed = {"127.0.0.1", "::1"};
  start(options);
  // Names that do not resolve here: refused, the upstream never asked.
  for (const std::string& r : {exchange("CONNECT zv-unresolvable.invalid:443 HTTP/1.1\r\n\r\n"),
                               get("http://zv-unresolvable.invalid/x"), get("http://zv-unresolvable.invalid:8080/x")}) {
    EXPECT_TRUE(r.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r;
    EXPECT_NE(r.find("无法解析主机名，不交给上游代理: zv-unresolvable.invalid"), std::string::npos) << r;
  }
  // A refused address: the upstream is not asked either.
  EXPECT_TRUE(exchange("CONNECT 10.1.2.3:443 HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(upstream.requests().empty());
  // A name that resolves to allowed addresses reaches the upstream as the address it was checked as.
  const std::string r = exchange("CONNECT localhost:443 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 Connection established")) << r;
  ASSERT_TRUE(upstream.wait_requests(1));
  const std::string asked = upstream.requests()[0];
  EXPECT_TRUE(asked.starts_with("CONNECT 127.0.0.1:443 HTTP/1.1\r\n") || asked.starts_with("CONNECT [::1]:443 HTTP/1.1\r\n"))
      << asked;
  EXPECT_EQ(asked.find("localhost"), std::string::npos) << asked;
}

TEST_F(ForwardProxyTest, AnUnreachableUpstreamFailsTheRequestInsteadOfGoingDirect) {
  ForwardProxy::Options options;
  const int closed = zv_testing::free_port();
  options.upstream = [closed] { return Proxy{"http://127.0.0.1:" + std::to_string(closed), ""}; };
  start(options);
  const std::string r = get(target.url("/direct"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 502")) << r;
  EXPECT_NE(r.find("上游代理连接失败"), std::string::npos) << r;
  EXPECT_TRUE(target.requests().empty());
}

}  // namespace
}  // namespace net
