#pragma once
// The web tool tests' fixture: a temporary home, every outside service pointed at one local
// server whose handler a test sets, and that server's port let through the address guard.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "agent/net_env_test_support.hpp"
#include "settings/config.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/source_tree.hpp"
#include "testing/temp_home.hpp"

namespace agent::testing {

// A saved page of tests/fixtures/web; one not found fails the test with where it was looked for.
inline std::string web_fixture(const std::string& name) { return zv_testing::source_file_text("tests/fixtures/web/" + name); }

inline std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

class WebTest : public ::testing::Test {
 protected:
  using Handler = std::function<std::string(const std::string& request)>;

  // Every outside service at a path of the test's server.
  static WebEndpoints endpoints_at(int port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    WebEndpoints ep;
    ep.tavily = base + "/tavily";
    ep.duckduckgo_html = base + "/ddg-html";
    ep.duckduckgo_lite = base + "/ddg-lite";
    ep.bing_cn = base + "/bing-cn";
    ep.bing_global = base + "/bing-global";
    ep.sogou = base + "/sogou";
    ep.baidu = base + "/baidu";
    ep.google = base + "/google";
    ep.jina_reader = base + "/jina";
    return ep;
  }

  void serve(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Requests whose request line contains the text.
  std::vector<std::string> requests_to(const std::string& part) {
    std::vector<std::string> out;
    for (auto& r : server.requests())
      if (request_line(r).find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  void save_settings(const std::function<void(settings::ZelvikConfig&)>& edit) {
    settings::ZelvikConfig cfg = settings::default_config();
    edit(cfg);
    auto text = settings::serialize_config_toml(cfg);
    ASSERT_TRUE(text) << text.error().message;
    zv_testing::rewrite_file(settings::global_config_path(), *text);
  }

  zv_testing::TempHome home;
  std::mutex mu_;
  Handler handler_ = [](const std::string&) { return zv_testing::http_reply(404, "no"); };
  zv_testing::TestServer server{[this](const std::string& req) -> std::optional<std::string> {
    Handler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    return h(req);
  }};
  // For the test's whole life (made after the server, gone before it).
  NetEnvScope endpoints_ = use_web_endpoints(endpoints_at(server.port()));
  NetEnvScope guard_ports_ = use_web_loopback_ports({server.port()});
};

}  // namespace agent::testing
