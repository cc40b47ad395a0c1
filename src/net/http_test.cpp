#include "net/http.hpp"
#include "net/stream.hpp"
#include "net/tls_env.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <filesystem>

#include "testing/http_server.hpp"
#include "testing/require_tool.hpp"
#include "testing/scoped_install.hpp"
#include "testing/tinyproxy.hpp"
#include "testing/tls.hpp"

namespace {

// The names this binary's own resolver answered, each with the times it was asked.
std::mutex looked_up_mu;
std::map<std::string, int> looked_up;

int lookups_of(const std::string& name) {
  std::lock_guard lock(looked_up_mu);
  return looked_up[name];
}

}  // namespace

// The resolver of this test binary, in place of the system's for the HTTP library too: a name
// under ".zv-resolve.test" is answered as 127.0.0.1 and counted; any other goes to the system's.
// The library asks it for names only (an address or localhost it answers itself), so the count is
// the lookups its caches did not spare.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system_resolver = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node && std::string_view(node).ends_with(".zv-resolve.test")) {
    {
      std::lock_guard lock(looked_up_mu);
      ++looked_up[node];
    }
    node = "127.0.0.1";
  }
  return system_resolver(node, service, hints, res);
}

namespace {

using zv_testing::http_reply;
using zv_testing::TestServer;

net::HttpClient direct_client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return *net::HttpClientBuilder().timeout(timeout).env_proxy(false).build();
}

TEST(Http, SendsRequestAndReadsStatusHeadersBody) {
  TestServer server([](const std::string&) { return http_reply(201, "hello", "X-Trace: abc\r\n"); });
  net::HttpRequest req;
  req.method = "POST";
  req.url = server.url("/v1/chat");
  req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto r = direct_client().send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  ASSERT_NE(r->header("x-trace"), nullptr);
  EXPECT_EQ(*r->header("x-trace"), "abc");
  const std::string seen = server.requests().at(0);
  EXPECT_TRUE(seen.starts_with("POST /v1/chat HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Authorization: Bearer k\r\n"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"a\":1}")) << seen;
  EXPECT_EQ(seen.find("Expect:"), std::string::npos);
}

TEST(Http, StatusOnlyRequestStopsAfterHeaders) {
  TestServer server([](const std::string&) { return http_reply(404, std::string(100000, 'x')); });
  net::HttpRequest req;
  req.url = server.url("/missing");
  req.read_body = false;
  auto r = direct_client().send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(r->body.empty());
}

TEST(Http, FailuresCarryTheLibraryText) {
  // A silent server: the total limit ends the request.
  TestServer silent([](const std::string&) { return std::nullopt; });
  net::HttpRequest req;
  req.url = silent.url();
  auto r = direct_client(std::chrono::milliseconds(200)).send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, core::ErrorKind::timeout) << r.error().message;
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;

  // Only http and https are spoken.
  req.url = "ftp://127.0.0.1/x";
  r = direct_client().send(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("ftp"), std::string::npos) << r.error().message;
}

TEST(Http, CancelStopsAWaitingRequest) {
  TestServer silent([](const std::string&) { return std::nullopt; });
  core::CancelSource source;
  std::thread canceller([&] {
    EXPECT_TRUE(silent.wait_requests(1));  // the request is on the wire and the server says nothing
    source.cancel();
  });
  net::HttpRequest req;
  req.url = silent.url();
  auto r = direct_client(std::chrono::milliseconds(0)).send(req, source.token());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, core::ErrorKind::cancelled);
  EXPECT_EQ(r.error().message, "请求已取消");

  // An already cancelled token sends nothing.
  auto again = direct_client().send(req, source.token());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, core::ErrorKind::cancelled);
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST(Http, ProxyCarriesRequestsExceptNoProxyHosts) {
  TestServer target([](const std::string&) { return http_reply(200, "direct"); });
  TestServer proxy([](const std::string&) { return http_reply(200, "via-proxy"); });
  auto p = net::make_proxy(proxy.url(), "localhost");
  ASSERT_TRUE(p) << p.error().message;

  auto client = *net::HttpClientBuilder().proxy(*p).timeout(std::chrono::seconds(10)).build();
  net::HttpRequest req;
  req.url = target.url("/through");
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "via-proxy");
  // The proxy sees the absolute target address.
  EXPECT_TRUE(proxy.requests().at(0).starts_with("GET " + target.url("/through") + " HTTP/1.1")) << proxy.requests()[0];

  // A host of the exclusion list is reached directly.
  req.url = "http://localhost:" + std::to_string(target.port()) + "/direct";
  r = client.send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(Http, ProxyCredentialsInEveryForm) {
  using V = std::vector<std::string>;
  EXPECT_EQ(net::proxy_secrets("http://alice:s3cret-pw@127.0.0.1:8080"),
            (V{"YWxpY2U6czNjcmV0LXB3", "alice:s3cret-pw", "s3cret-pw"}));
  // Written escaped: both forms, and the Basic credentials of the decoded pair ("p@ss" is too short alone).
  EXPECT_EQ(net::proxy_secrets("http://bob:p%40ss@proxy.example"), (V{"Ym9iOnBAc3M=", "bob:p%40ss", "bob:p@ss", "p%40ss"}));
  EXPECT_EQ(net::proxy_secrets("socks5://carol@proxy.example"), (V{"Y2Fyb2w6", "carol:"}));
  EXPECT_TRUE(net::proxy_secrets("http://127.0.0.1:8080").empty());
  EXPECT_TRUE(net::proxy_secrets("not a url").empty());
  net::HttpOptions options;
  options.proxy = net::Proxy{"http://alice:s3cret-pw@127.0.0.1:8080", ""};
  EXPECT_EQ(net::proxy_secrets(options).size(), 3u);
}

TEST(Http, ProxyAddressesTheLibraryRefuses) {
  EXPECT_TRUE(net::make_proxy("socks5://127.0.0.1:1080", ""));
  EXPECT_TRUE(net::make_proxy("https://user:pw@proxy.example:8443", "a,b"));
  EXPECT_FALSE(net::make_proxy("gopher://proxy.example", ""));
  EXPECT_FALSE(net::make_proxy("http://proxy example:80", ""));
  EXPECT_FALSE(net::HttpClientBuilder().proxy({"gopher://x", ""}).build());
}

}  // namespace

namespace {

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zv-tls-" + std::to_string(::getpid()));
    certs_ = zv_testing::make_test_certificates(dir_ / "good");
    other_ = zv_testing::make_test_certificates(dir_ / "other", "DNS:other.example");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  zv_testing::TestCertificates certs_, other_;
};

TEST_F(Https, TrustsOnlyTheGivenAuthorityAndTheCertificatesName) {
  zv_testing::TlsTestServer server(certs_, [](const std::string&) { return http_reply(200, "secure"); });
  net::HttpRequest req;
  req.url = server.url("/x");

  auto trusted = net::HttpClientBuilder().env_proxy(false).build();
  ASSERT_TRUE(trusted);
  net::HttpOptions with_ca = trusted->options();
  with_ca.ca_file = certs_.ca_file.string();
  auto ok = net::HttpClient(with_ca).send(req);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "secure");

  // The system's authorities do not know the test one.
  auto unknown = trusted->send(req);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("certificate"), std::string::npos) << unknown.error().message;

  // A certificate of the right authority but for another name is refused as well.
  zv_testing::TlsTestServer wrong_name(other_, [](const std::string&) { return http_reply(200, "no"); });
  with_ca.ca_file = other_.ca_file.string();
  req.url = wrong_name.url("/x");
  auto mismatch = net::HttpClient(with_ca).send(req);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message.find("127.0.0.1"), std::string::npos) << mismatch.error().message;
}

TEST_F(Https, AuthorityFileComesFromTheEnvironment) {
  auto client = [&] {
    const zv_testing::ScopedInstall trust(net::tls_env, net::install_tls_env, {.ca_file = certs_.ca_file.string()});
    return net::HttpClientBuilder().env_proxy(false).build();
  }();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->options().ca_file, certs_.ca_file.string());
  zv_testing::TlsTestServer server(certs_, [](const std::string&) { return http_reply(200, "env"); });
  net::HttpRequest req;
  req.url = server.url("/");
  auto r = client->send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "env");
}

// A call to an origin resumes the TLS session of the call before (the server sees the handshake
// resumed), each on a connection of its own, the streamed transfer as the blocking one. A call
// through a proxy keeps sessions of its own (a whole handshake first) and goes by the proxy its
// options name: with that proxy gone it fails (nothing kept from before carries it), while the
// direct calls still resume theirs.
TEST_F(Https, ACallResumesTheSessionOfTheOneBeforeAndAProxyChangeIsHonoured) {
  ZV_REQUIRE_TOOL(zv_testing::tinyproxy_installed(), "tinyproxy");
  zv_testing::TlsTestServer server(certs_, [](const std::string&) { return http_reply(200, "secure"); });
  net::HttpOptions direct = direct_client().options();
  direct.ca_file = certs_.ca_file.string();
  net::HttpRequest req;
  req.url = server.url("/x");
  auto call = [&](const net::HttpOptions& options) {
    auto r = net::HttpClient(options).send(req);
    return r ? r->body : r.error().message;
  };
  auto stream = [&](const net::HttpOptions& options) {
    std::string got;
    const auto out = net::stream_request(options, {req.url, {}, "{}"}, {}, std::chrono::seconds(10), [&](std::string_view chunk) {
      got += chunk;
      return true;
    });
    return out.kind == net::StreamOutcome::Kind::Ended ? got : out.error;
  };
  EXPECT_EQ(call(direct), "secure");
  EXPECT_EQ(stream(direct), "secure");
  EXPECT_EQ(call(direct), "secure");
  EXPECT_EQ(server.handshakes_done(), 3);
  EXPECT_EQ(server.sessions_resumed(), 2);

  net::HttpOptions proxied = direct;
  {
    const int port = zv_testing::free_port();
    zv_testing::Tinyproxy proxy(dir_, port);
    ASSERT_TRUE(proxy.ready());
    proxied.proxy = net::Proxy{"http://127.0.0.1:" + std::to_string(port), ""};
    EXPECT_EQ(call(proxied), "secure");
    EXPECT_EQ(server.sessions_resumed(), 2) << "a session kept from the direct calls was resumed through the proxy";
    EXPECT_EQ(stream(proxied), "secure");
    EXPECT_EQ(server.sessions_resumed(), 3);
  }
  EXPECT_NE(call(proxied), "secure");
  EXPECT_EQ(call(direct), "secure");
  EXPECT_EQ(server.handshakes_done(), 6);
  EXPECT_EQ(server.sessions_resumed(), 4);
}

// Calls to an origin share the names resolved, as they share TLS sessions: the blocking call, the
// streamed one and the call after them look the name up once between them, each on a connection of
// its own (the server sees three). Another origin of the same name looks it up for itself.
TEST(Http, CallsToAnOriginLookUpItsNameOnce) {
  TestServer server([](const std::string&) { return http_reply(200, "named"); });
  TestServer other([](const std::string&) { return http_reply(200, "other"); });
  const std::string name = "calls.zv-resolve.test";
  const auto at = [&](const TestServer& s) { return "http://" + name + ":" + std::to_string(s.port()) + "/x"; };
  const auto call = [&](const std::string& url) {
    net::HttpRequest req;
    req.url = url;
    auto r = direct_client().send(req);
    return r ? r->body : r.error().message;
  };
  const auto stream = [&](const std::string& url) {
    std::string got;
    const auto out = net::stream_request(direct_client().options(), {url, {}, "{}"}, {}, std::chrono::seconds(10), [&](std::string_view chunk) {
      got += chunk;
      return true;
    });
    return out.kind == net::StreamOutcome::Kind::Ended ? got : out.error;
  };
  const int before = lookups_of(name);
  EXPECT_EQ(call(at(server)), "named");
  EXPECT_EQ(stream(at(server)), "named");
  EXPECT_EQ(call(at(server)), "named");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(lookups_of(name) - before, 1);
  EXPECT_EQ(call(at(other)), "other");
  EXPECT_EQ(lookups_of(name) - before, 2);
}

TEST(Http, BodyLimit) {
  std::string body(100000, 'x');  // several writes of the library's buffer
  TestServer server([&](const std::string&) { return http_reply(200, body); });
  net::HttpRequest req;
  req.url = server.url("/");
  req.max_body = body.size();
  auto whole = direct_client().send(req);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->body.size(), body.size());
  req.max_body = body.size() - 1;
  auto cut = direct_client().send(req);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, core::ErrorKind::too_large);
  EXPECT_EQ(cut.error().message, "响应体过大");
}

// The body buffer is sized from Content-Length, which the server chooses: an announced terabyte
// with or without a limit is a failed request, never an allocation that brings the process down.
TEST(Http, AnAnnouncedLengthIsTrustedOnlyUpToTheLimit) {
  TestServer server([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\nConnection: close\r\n\r\nonly this");
  });
  net::HttpRequest req;
  req.url = server.url("/");
  for (std::size_t limit : {std::size_t(0), std::size_t(1) << 20, std::numeric_limits<std::size_t>::max()}) {
    req.max_body = limit;
    auto r = direct_client().send(req);
    ASSERT_FALSE(r) << limit;
    EXPECT_NE(r.error().message.find("bytes remaining to read"), std::string::npos) << limit << ": " << r.error().message;
  }
}

TEST(Http, PeerFilterSeesTheResolvedAddressBeforeConnecting) {
  TestServer server([](const std::string&) -> std::optional<std::string> { return http_reply(200, "hi"); });
  std::vector<std::pair<std::string, int>> seen;
  net::HttpOptions refusing;
  refusing.env_proxy = false;
  refusing.peer_filter = [&](const std::string& address, int port) {
    seen.emplace_back(address, port);
    return false;
  };
  net::HttpRequest to_local;
  to_local.url = "http://localhost:" + std::to_string(server.port()) + "/";
  auto r = net::HttpClient(refusing).send(to_local);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, core::ErrorKind::peer_refused);
  EXPECT_TRUE(r.error().message.starts_with("目标地址不允许访问: ")) << r.error().message;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].second, server.port());
  EXPECT_TRUE(server.requests().empty());

  net::HttpOptions allowing;
  allowing.env_proxy = false;
  allowing.peer_filter = [](const std::string& address, int) { return address == "127.0.0.1"; };
  net::HttpRequest to_server;
  to_server.url = server.url("/");
  auto ok = net::HttpClient(allowing).send(to_server);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "hi");
}

TEST(Http, HeaderWithLineBreakIsRefusedBeforeSending) {
  TestServer server([](const std::string&) { return http_reply(200, "x"); });
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Note", "a\r\nX-Injected: 1"}, {"X-Note", std::string("a\0b", 3)}, {"Bad Name", "v"}, {"", "v"}}) {
    net::HttpRequest req;
    req.url = server.url("/");
    req.headers = {{name, value}};
    auto r = direct_client().send(req);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "invalid HTTP header: " + name);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
