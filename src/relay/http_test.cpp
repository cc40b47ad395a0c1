// The relay's client goes through the proxy set for the relay scope (a real tinyproxy).
#include "relay/http.hpp"

#include <gtest/gtest.h>

#include "relay/test_support.hpp"
#include "settings/config.hpp"
#include "testing/http_server.hpp"
#include "testing/tinyproxy.hpp"

namespace relay::testing {
namespace {

class RelayHttp : public RelayTest {
 protected:
  void proxy_config(const std::string& url, bool for_relay) {
    spit(data() / "config.toml", fmt::format("[general.network_proxy]\nenabled = true\nproxy_url = \"{}\"\nuse_for_remote_relay = {}\n",
                                             url, for_relay ? "true" : "false"));
  }
};

TEST_F(RelayHttp, UsesTheRelayScopesProxyAndNeverShowsItsPassword) {
  ASSERT_TRUE(zv_testing::tinyproxy_installed()) << "scripts/setup installs tinyproxy";
  const int port = zv_testing::free_port();
  zv_testing::Tinyproxy proxy(home_.parent_path(), port);
  ASSERT_TRUE(proxy.ready());
  zv_testing::TestServer target([](const std::string&) { return zv_testing::http_reply(200, "pong"); });

  for (bool for_relay : {true, false}) {
    proxy_config(fmt::format("http://127.0.0.1:{}", port), for_relay);
    const auto cfg = settings::load_global_config();
    ASSERT_TRUE(cfg.general.network_proxy.enabled);
    ASSERT_EQ(cfg.general.network_proxy.use_for_remote_relay, for_relay);
    auto client = build_relay_http_client(10);
    ASSERT_TRUE(client) << client.error().message;
    net::HttpRequest req;
    req.url = target.url("/ping");
    auto r = client->send(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    const std::string seen = target.requests().back();
    EXPECT_EQ(seen.find("tinyproxy") != std::string::npos, for_relay) << seen;  // its Via header
  }

  proxy_config("ftp://user:hunter2@127.0.0.1:1", true);
  auto bad = build_relay_http_client(10);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("代理配置无效: ")) << bad.error().message;
  EXPECT_EQ(bad.error().message.find("hunter2"), std::string::npos) << bad.error().message;
}

}  // namespace
}  // namespace relay::testing
