// The command sandboxes' forwarding proxy: its decision on addresses (a table, no traffic), and
// the real proxy on a Unix socket in front of a stand-in server on 127.0.0.1 and, as upstream,
// a real tinyproxy.

#include "agent/sandbox_net.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <cstring>
#include <string>
#include <thread>

#include "agent/tools.hpp"
#include "settings/config.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/tinyproxy.hpp"
#include "testing/wait.hpp"

namespace agent {
namespace {

using zv_testing::TestServer;

TEST(SandboxProxyDecision, RefusesEveryAddressTheGuardRefuses) {
  sandbox_net_testing::clear_loopback_ports();
  sandbox_net_testing::allow_loopback_port(4321);
  struct Case {
    const char* address;
    int port;
    bool allowed;
  };
  const Case cases[] = {
      {"93.184.216.34", 443, true},
      {"8.8.8.8", 53, true},
      {"2606:4700:4700::1111", 443, true},
      {"64:ff9b::808:808", 443, true},       // NAT64 of a public address
      {"2002:808:808::1", 443, true},        // 6to4 of a public address
      {"127.0.0.1", 80, false},
      {"127.0.0.1", 4321, true},             // the test's stand-in, and only there
      {"127.0.0.2", 4321, false},
      {"::1", 4321, false},
      {"::ffff:127.0.0.1", 4321, false},
      {"0.0.0.0", 80, false},
      {"::", 80, false},
      {"10.1.2.3", 80, false},
      {"172.16.0.1", 80, false},
      {"172.31.255.254", 80, false},
      {"192.168.1.1", 80, false},
      {"169.254.169.254", 80, false},        // cloud metadata
      {"100.64.0.1", 80, false},             // carrier NAT
      {"100.100.100.200", 80, false},        // a metadata address in the shared space
      {"fd00:ec2::254", 80, false},          // metadata, unique local
      {"fe80::1", 80, false},
      {"fc00::1", 80, false},
      {"::ffff:10.0.0.1", 80, false},        // mapped
      {"::ffff:0:a00:1", 80, false},         // SIIT
      {"64:ff9b::a00:1", 80, false},         // NAT64 of a private address
      {"64:ff9b:1::1", 80, false},           // NAT64 for local use
      {"2002:a00:1::1", 80, false},          // 6to4 of a private address
      {"224.0.0.1", 80, false},
      {"ff02::1", 80, false},
      {"255.255.255.255", 80, false},
      {"not an address", 80, false},
  };
  for (const auto& c : cases) {
    const auto refusal = sandbox_proxy_refusal(c.address, c.port);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.address << ":" << c.port;
    if (refusal) {
      EXPECT_EQ(*refusal, std::string("目标地址不允许访问: ") + c.address);
    }
  }
  sandbox_net_testing::clear_loopback_ports();
}

TEST(SandboxProxyDecision, Authorities) {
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

// A proxy on a socket of the test's folder, served on a thread of the test.
class SandboxProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_net_testing::clear_loopback_ports();
    sandbox_net_testing::allow_loopback_port(target.port());
  }
  void TearDown() override {
    server = {};
    proxy.reset();
    sandbox_net_testing::clear_loopback_ports();
  }
  void start(SandboxProxy::Options options = {}) {
    auto p = SandboxProxy::listen(dir.path() / "proxy.sock", std::move(options));
    ASSERT_TRUE(p) << p.error().message;
    proxy = std::move(*p);
    server = std::jthread([this](std::stop_token stop) { proxy->serve(stop); });
  }
  int dial() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, proxy->socket_path().c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return fd;
  }
  static void send_all(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;  // the proxy may answer and close before a huge request is all sent
      at += static_cast<std::size_t>(n);
    }
  }
  // Reads until the peer ends, or until `until` shows up in what was read.
  static std::string read_from(int fd, std::string_view until = {}) {
    std::string out;
    char buf[8192];
    for (;;) {
      if (!until.empty() && out.find(until) != std::string::npos) return out;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return out + "<no answer within 10 s>";
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string exchange(const std::string& request) const {
    const int fd = dial();
    send_all(fd, request);
    std::string out = read_from(fd);
    ::close(fd);
    return out;
  }
  std::string get(const std::string& url) const {
    return exchange("GET " + url + " HTTP/1.1\r\nHost: stand-in\r\nProxy-Connection: keep-alive\r\n\r\n");
  }

  zv_testing::TempDir dir{"proxy"};
  TestServer target{[](const std::string& request) -> std::optional<std::string> {
    if (request.find("GET /hold ") != std::string::npos) return std::nullopt;  // silence, connection held
    return zv_testing::http_reply(200, "from the stand-in", "Connection: close\r\n");
  }};
  std::unique_ptr<SandboxProxy> proxy;
  std::jthread server;
};

TEST_F(SandboxProxyTest, ForwardsPlainHttpAndTunnelsConnect) {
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

  const int fd = dial();
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string established = read_from(fd, "\r\n\r\n");
  EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");
  send_all(fd, "GET /tunnelled HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string through = read_from(fd);
  ::close(fd);
  EXPECT_NE(through.find("from the stand-in"), std::string::npos) << through;
  ASSERT_TRUE(target.wait_requests(2));
  EXPECT_TRUE(target.requests()[1].starts_with("GET /tunnelled HTTP/1.1")) << target.requests()[1];
}

TEST_F(SandboxProxyTest, LoopbackFormsAndLocalNamesGet403) {
  start();
  // A listener of the host beside the allowed stand-in: reached by no form.
  TestServer host_only([](const std::string&) { return zv_testing::http_reply(200, "host only"); });
  const std::string p = std::to_string(target.port()), q = std::to_string(host_only.port());
  const std::vector<std::string> connects = {"127.0.0.1:" + q, "localhost:" + q, "[::1]:" + q, "[::ffff:127.0.0.1]:" + q,
                                             "[::1]:" + p, "[::ffff:127.0.0.1]:" + p, "127.1:" + q, "2130706433:" + q};
  for (const auto& c : connects) {
    const std::string r = exchange("CONNECT " + c + " HTTP/1.1\r\nHost: " + c + "\r\n\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c << ": " << r;
    EXPECT_NE(r.find("目标地址不允许访问: "), std::string::npos) << c << ": " << r;
  }
  for (const std::string& url : {"http://127.0.0.1:" + q + "/", "http://localhost:" + q + "/", "http://[::1]:" + q + "/",
                                 "http://[::ffff:127.0.0.1]:" + p + "/"}) {
    const std::string r = get(url);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 403 Forbidden\r\n")) << url << ": " << r;
  }
  EXPECT_TRUE(host_only.requests().empty());
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(SandboxProxyTest, BadInputIsAnsweredAndTheProxyKeepsServing) {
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
  };
  for (const auto& c : cases) {
    const std::string r = exchange(c.request);
    EXPECT_TRUE(r.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.request.substr(0, 60) << ": " << r;
  }
  // A client that goes away before its head, and one that goes away in the middle of a tunnel.
  ::close(dial());
  const int fd = dial();
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nGET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(read_from(fd, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(target.wait_requests(1));
  ::close(fd);
  EXPECT_TRUE(zv_testing::until([&] { return proxy->live_connections() == 0; })) << proxy->live_connections();
  EXPECT_NE(get(target.url("/after")).find("from the stand-in"), std::string::npos);
}

TEST_F(SandboxProxyTest, StopEndsOpenTunnels) {
  start();
  const int fd = dial();
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nGET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(read_from(fd, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(target.wait_requests(1));
  EXPECT_EQ(proxy->live_connections(), 1u);
  server = {};  // asks to stop and joins: the held tunnel must not keep it
  EXPECT_EQ(proxy->live_connections(), 0u);
  EXPECT_EQ(read_from(fd), "");
  ::close(fd);
}

TEST_F(SandboxProxyTest, GoesThroughTheConfiguredUpstream) {
  ASSERT_TRUE(zv_testing::tinyproxy_installed());
  const int port = zv_testing::free_port();
  zv_testing::Tinyproxy upstream(dir.path(), port);
  ASSERT_TRUE(upstream.ready());
  zv_testing::TempHome home;
  zv_testing::rewrite_file(home.config_path(),
                           "[general.network_proxy]\nenabled = true\nproxy_url = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  const auto configured = configured_upstream_proxy();
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->url, "http://127.0.0.1:" + std::to_string(port));
  SandboxProxy::Options options;
  options.upstream = configured_upstream_proxy;
  start(options);

  const std::string r = get(target.url("/via"));
  EXPECT_NE(r.find("from the stand-in"), std::string::npos) << r;
  ASSERT_TRUE(target.wait_requests(1));
  // Tunnelled through the upstream: the request arrives as the client wrote it, over its CONNECT.
  EXPECT_TRUE(target.requests()[0].starts_with("GET /via HTTP/1.1")) << target.requests()[0];
  // Still checked here first.
  EXPECT_TRUE(get("http://[::1]:" + std::to_string(target.port()) + "/").starts_with("HTTP/1.1 403"));

  zv_testing::rewrite_file(home.config_path(), "[general.network_proxy]\nenabled = false\nproxy_url = \"127.0.0.1:1\"\n");
  EXPECT_FALSE(configured_upstream_proxy());
}

TEST_F(SandboxProxyTest, AnUnreachableUpstreamFailsTheRequestInsteadOfGoingDirect) {
  SandboxProxy::Options options;
  const int closed = zv_testing::free_port();
  options.upstream = [closed] { return net::Proxy{"http://127.0.0.1:" + std::to_string(closed), ""}; };
  start(options);
  const std::string r = get(target.url("/direct"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 502")) << r;
  EXPECT_NE(r.find("上游代理连接失败"), std::string::npos) << r;
  EXPECT_TRUE(target.requests().empty());
}

}  // namespace
}  // namespace agent
