// The proxy self-test against a real HTTP proxy (tinyproxy, when installed).
#include "core/json.hpp"
#include "testing/http_server.hpp"
#include "testing/tinyproxy.hpp"
#include "settings/commands.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/require_tool.hpp"

namespace settings {
namespace {

using zv_testing::free_port;
using zv_testing::Tinyproxy;

class TinyproxySelfTest : public zv_testing::HomeTest {};

TEST_F(TinyproxySelfTest, ReachesTheTargetThroughTheProxy) {
  ZV_REQUIRE_TOOL(zv_testing::tinyproxy_installed(), "tinyproxy");
  const int port = free_port();
  Tinyproxy proxy(dir(), port);
  ASSERT_TRUE(proxy.ready());
  zv_testing::TestServer target([](const std::string&) { return zv_testing::http_reply(200, "pong"); });

  register_commands(table_);
  auto call = [&](const std::string& name, const std::string& args) { return *core::parse_json(HomeTest::call(name, args)); };
  auto saved = call("update_global_config", R"({"req":{"network_proxy":{"enabled":true,"proxy_url":"http://127.0.0.1:)" +
                                                  std::to_string(port) + R"(","use_for_tts":true}}})");
  ASSERT_TRUE(saved.find("ok")->as_bool()) << saved.dump();
  auto reply = call("check_proxy_connectivity_cmd", R"({"req":{"scope":"tts","target_url":")" + target.url("/ping") + R"("}})");
  const core::Json& d = *reply.find("data");
  EXPECT_TRUE(d.find("success")->as_bool()) << reply.dump();
  EXPECT_EQ(d.find("status_code")->as_uint(), 200u);
  EXPECT_EQ(d.find("message")->as_string(), "代理连通正常（HTTP 200）");
  ASSERT_EQ(target.requests().size(), 1u);
  const std::string seen = target.requests()[0];
  EXPECT_TRUE(seen.starts_with("GET /ping HTTP/1.")) << seen;
  EXPECT_NE(seen.find("tinyproxy"), std::string::npos) << seen;  // its Via header: the request went through it
}

}  // namespace
}  // namespace settings
