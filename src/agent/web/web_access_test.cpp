/*
 * Checks the shared web client, the key lookup, the browser search and the headless run against
 * local servers, saved settings and a shell script in the place of a browser. Tests script the
 * fixture's server through serve, while inner plays a service of this machine that the client must
 * not reach, so its request list has to stay empty. Settings are saved before a client is built,
 * since a client takes its proxy when it is made.
 */
#include "agent/web/web_access.hpp"

#include <gtest/gtest.h>

#include "agent/web/web_test_support.hpp"
#include "testing/require_tool.hpp"
#include "testing/scoped_env.hpp"
#include "testing/tinyproxy.hpp"

namespace {

using agent::testing::request_line;
using zv_testing::http_reply;
using zv_testing::TestServer;

class WebClientGuard : public agent::testing::WebTest {
 protected:
  // Builds a new client for each call, so settings saved just before it apply.
  core::Result<net::HttpResponse> get(const std::string& url) {
    auto client = agent::build_web_http_client();
    EXPECT_TRUE(client);
    net::HttpRequest r;
    r.url = url;
    return client->send(r);
  }
  // A second local server the guard does not let through: it must never see a request.
  TestServer inner{[](const std::string&) -> std::optional<std::string> { return http_reply(200, "internal secret"); }};
};

TEST_F(WebClientGuard, LoopbackAndNamesThatResolveToItAreRefused) {
  for (const std::string& url : {inner.url("/"), "http://localhost:" + std::to_string(inner.port()) + "/",
                                 "http://[::1]:" + std::to_string(inner.port()) + "/",
                                 "http://127.1:" + std::to_string(inner.port()) + "/",
                                 "http://2130706433:" + std::to_string(inner.port()) + "/"}) {
    auto r = get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().message.starts_with("目标地址不允许访问: ")) << url << ": " << r.error().message;
  }
  // The error alone would not be enough: a refusal after sending would already have reached the
  // service.
  EXPECT_TRUE(inner.requests().empty());
}

TEST_F(WebClientGuard, EveryRedirectHopIsChecked) {
  const std::string to_inner = inner.url("/admin");
  serve([&](const std::string& req) {
    const std::string line = request_line(req);
    if (line.find("/to-inner") != std::string::npos) return http_reply(302, "", "Location: " + to_inner + "\r\n");
    if (line.find("/hop/") != std::string::npos) {
      // Skips the 5 characters of /hop/; stoi stops at the space in front of HTTP/1.1.
      const int n = std::stoi(line.substr(line.find("/hop/") + 5));
      // From /hop/1 the tenth redirect leads to /hop/11, which answers, while /hop/100 only counts
      // upward and never gets there.
      if (n == 11) return http_reply(200, "after ten");
      return http_reply(301, "", "Location: /hop/" + std::to_string(n + 1) + "\r\n");
    }
    if (line.find("/relative") != std::string::npos) return http_reply(307, "", "Location: final?x=1\r\n");
    return http_reply(200, "arrived " + line);
  });
  auto refused = get(server.url("/to-inner"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "目标地址不允许访问: 127.0.0.1");
  EXPECT_TRUE(inner.requests().empty());

  auto relative = get(server.url("/dir/relative"));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->body, "arrived GET /dir/final?x=1 HTTP/1.1");

  // Ten redirects are followed, the eleventh is not.
  auto ten = get(server.url("/hop/1"));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "after ten");
  const auto before = server.requests().size();
  auto endless = get(server.url("/hop/100"));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message, "重定向次数过多");
  // The first request and ten followed redirects make 11; the eleventh redirect fails before it is
  // sent.
  EXPECT_EQ(server.requests().size() - before, 11u);
}

TEST_F(WebClientGuard, PostBecomesGetOnFoundAndKeysStayBehind) {
  serve([](const std::string& req) {
    if (request_line(req).find("/form") != std::string::npos) return http_reply(302, "", "Location: /landing\r\n");
    return http_reply(200, "ok");
  });
  auto client = agent::build_web_http_client();
  net::HttpRequest r;
  r.method = "POST";
  r.url = server.url("/form");
  // Both headers must be gone after the redirect: Content-Type because the GET has no body,
  // Authorization because it is dropped at a redirect, even though the host stays the same here.
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer secret"}};
  r.body = "{}";
  ASSERT_TRUE(client->send(r));
  const auto landing = requests_to("/landing");
  ASSERT_EQ(landing.size(), 1u);
  EXPECT_EQ(request_line(landing[0]), "GET /landing HTTP/1.1");
  EXPECT_TRUE(zv_testing::header_lines(landing[0], "Authorization").empty());
  EXPECT_TRUE(zv_testing::header_lines(landing[0], "Content-Type").empty());
}

TEST_F(WebClientGuard, EndlessBodiesStopAt5MiB) {
  const std::string big(20 * 1024 * 1024, 'x');
  serve([&](const std::string&) { return http_reply(200, big); });
  auto r = get(server.url("/big"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, core::ErrorKind::too_large);
  // A body of exactly 5 MiB still passes; only more than that is too large.
  serve([&](const std::string&) { return http_reply(200, big.substr(0, agent::kWebBodyLimit)); });
  EXPECT_TRUE(get(server.url("/limit")));
}

TEST_F(WebClientGuard, OtherSchemesAreRefused) {
  for (const char* url : {"file:///etc/passwd", "ftp://example.com/", "gopher://x/", "not a url"}) {
    auto r = get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().message.starts_with("不支持的网址: ")) << r.error().message;
  }
}

TEST_F(WebClientGuard, ProxySettingsApplyWithTheTargetStillChecked) {
  ZV_REQUIRE_TOOL(zv_testing::tinyproxy_installed(), "tinyproxy");
  zv_testing::TempDir dir("proxy");
  const int port = zv_testing::free_port();
  zv_testing::Tinyproxy proxy(dir.path(), port);
  ASSERT_TRUE(proxy.ready());
  // tinyproxy adds a Via header to what it forwards, so the body tells which way the request came.
  serve([](const std::string& req) { return http_reply(200, req.find("Via:") != std::string::npos ? "via proxy" : "direct"); });
  // No scheme: an HTTP proxy. The per-client switches do not matter to the web tools.
  save_settings([&](settings::ZelvikConfig& c) {
    c.general.network_proxy.enabled = true;
    c.general.network_proxy.proxy_url = " 127.0.0.1:" + std::to_string(port) + " ";
    c.general.network_proxy.use_for_llm_chat = false;
    c.general.network_proxy.use_for_provider_test = false;
  });
  auto client = agent::build_web_http_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->options().proxy);
  EXPECT_EQ(client->options().proxy->url, "http://127.0.0.1:" + std::to_string(port));
  // The proxy itself is on loopback, which works because a client with a proxy has no peer filter;
  // only the target is checked.
  auto r = get(server.url("/through"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  // Through the proxy the target is resolved and checked here.
  auto refused = get(inner.url("/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "目标地址不允许访问: 127.0.0.1");
  EXPECT_TRUE(inner.requests().empty());
}

TEST_F(WebClientGuard, ProxyAddressForms) {
  // used is the proxy address the client should end up with, nullopt for none. Only the options
  // are looked at, so no proxy has to exist at these addresses.
  struct Case {
    const char* configured;
    bool enabled;
    std::optional<std::string> used;
  } cases[] = {
      {"   ", true, std::nullopt},
      {"socks5://10.0.0.2", true, "socks5://10.0.0.2:1080"},
      {"socks5h://user:pw@10.0.0.2", true, "socks5h://user:pw@10.0.0.2:1080"},
      {"socks5://10.0.0.2:9050", true, "socks5://10.0.0.2:9050"},
      {"https://proxy.example:8443", true, "https://proxy.example:8443"},
      {"http://10.0.0.2:8080", false, std::nullopt},
      {"ftp://10.0.0.2:21", true, std::nullopt},
  };
  for (const auto& c : cases) {
    save_settings([&](settings::ZelvikConfig& cfg) {
      cfg.general.network_proxy.enabled = c.enabled;
      cfg.general.network_proxy.proxy_url = c.configured;
    });
    auto client = agent::build_web_http_client();
    // A blank or unusable address must still give a client, one without a proxy, and not an error.
    ASSERT_TRUE(client) << c.configured;
    if (c.used) {
      ASSERT_TRUE(client->options().proxy) << c.configured;
      EXPECT_EQ(client->options().proxy->url, *c.used);
    } else {
      EXPECT_FALSE(client->options().proxy) << c.configured;
    }
  }
}

TEST_F(WebClientGuard, KeysAreReadTrimmedAtEachCall) {
  save_settings([](settings::ZelvikConfig& c) {
    // Only spaces and a tab: blank after trimming, so it counts as no key rather than an empty
    // one.
    c.general.tavily_api_key = "  \t ";
    c.general.jina_api_key = " jina-1 ";
  });
  auto keys = agent::read_search_api_keys();
  EXPECT_EQ(keys.tavily, std::nullopt);
  EXPECT_EQ(keys.jina, "jina-1");
  // The file holds them sealed, not in clear.
  EXPECT_EQ(zv_testing::read_file(settings::global_config_path()).find("jina-1"), std::string::npos);
  save_settings([](settings::ZelvikConfig& c) { c.general.tavily_api_key = "tvly-2"; });
  EXPECT_EQ(agent::read_search_api_keys().tavily, "tvly-2");
  // The second save set no Jina key, so the earlier one must be gone: nothing is kept between
  // calls.
  EXPECT_EQ(agent::read_search_api_keys().jina, std::nullopt);
}

TEST_F(WebClientGuard, LocalBrowserIsTheFirstInstalledCandidate) {
  zv_testing::TempDir dir("browsers");
  // Never written, so the search has to pass over it; chrome then wins over brave by its place in
  // the list alone.
  const auto missing = dir.path() / "edge";
  const auto chrome = dir.path() / "chrome";
  const auto brave = dir.path() / "brave";
  for (const auto& p : {chrome, brave}) {
    zv_testing::write_file(p, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  {
    const auto browsers = agent::testing::use_browser_candidates(std::vector<std::filesystem::path>{missing, chrome, brave});
    EXPECT_EQ(agent::find_local_browser(), chrome);
  }
  const auto browsers = agent::testing::use_browser_candidates(std::vector<std::filesystem::path>{missing});
  EXPECT_EQ(agent::find_local_browser(), std::nullopt);
}

TEST_F(WebClientGuard, HeadlessRunOutcomes) {
  zv_testing::TempDir dir("fake-browser");
  const auto script = dir.path() / "browser";
  // Prints its arguments, one a line, then exits with the code its last argument names.
  zv_testing::write_file(script,
                         "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\n"
                         "[ -z \"$ZELVIK_MASTER_KEY\" ] || echo LEAKED\n"
                         "case \"$*\" in *sleep*) sleep 5;; esac\n"
                         "for last; do :; done; exit \"$last\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // With the key set here, the script prints LEAKED if it is passed on to the child.
  zv_testing::ScopedEnvOverride key("ZELVIK_MASTER_KEY", "k");
  // The script exits with its last argument, so this works only because the profile switch is put
  // in front of that argument and not after it.
  auto out = agent::run_headless_browser(script, {"--no-sandbox", "--dump-dom", "0"}, std::chrono::seconds(5));
  ASSERT_EQ(out.kind, agent::HeadlessRunOutcome::Kind::Output);
  EXPECT_EQ(out.output.find("LEAKED"), std::string::npos);
  EXPECT_NE(out.output.find("--user-data-dir="), std::string::npos);
  // Both sides flip together: the switch is passed on only when the test runs as root.
  EXPECT_EQ(out.output.find("--no-sandbox") != std::string::npos, ::geteuid() == 0);

  auto failed = agent::run_headless_browser(script, {"1"}, std::chrono::seconds(5));
  EXPECT_EQ(failed.kind, agent::HeadlessRunOutcome::Kind::ExitCode);
  EXPECT_EQ(failed.code, 1);
  // The word sleep makes the script wait 5 seconds, well past the limit of 1.
  auto slow = agent::run_headless_browser(script, {"sleep", "0"}, std::chrono::seconds(1));
  EXPECT_EQ(slow.kind, agent::HeadlessRunOutcome::Kind::TimedOut);
  auto missing = agent::run_headless_browser(dir.path() / "none", {"0"}, std::chrono::seconds(1));
  EXPECT_EQ(missing.kind, agent::HeadlessRunOutcome::Kind::StartFailed);
}

}  // namespace
