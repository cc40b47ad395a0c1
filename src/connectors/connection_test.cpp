// The connection core under each platform: one table of faults (a refused connection, a TLS
// failure, a 500 or 429 on the endpoint, gateway or poll call, a connection lost once up, the
// peer's close frame, a peer that stops answering pings) driven through the Feishu, DingTalk and
// WeChat links against their fakes of tests/fixtures/relay. Each fault ends the same way on every
// platform: what the host was told, the relay log's lines and the first wait of the platform's
// back-off. WeChat has no close frame or ping: its poll that never answers is a held long poll,
// polled again without a fault.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "connectors/dingtalk.hpp"
#include "connectors/feishu.hpp"
#include "connectors/node_fake_test_support.hpp"
#include "connectors/wechat.hpp"
#include "connectors/wechat_fake_test_support.hpp"
#include "net/tls_env.hpp"
#include "relay/log.hpp"
#include "testing/scoped_install.hpp"
#include "testing/wait.hpp"

namespace connectors {
namespace {

using namespace std::chrono_literals;
using core::Json;

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

enum class Fault { Refused, Tls, Http500, Http429, Lost, CloseFrame, PingTimeout };

// Short enough that the time-out row runs in a moment; on the test clock pings go out only as
// the test moves it.
constexpr relay::KeepAlive kKeepAlive{300ms, 300ms};

Json list(std::initializer_list<Json> l) { return Json(core::JsonArray(l)); }
Json answer(int status, Json body) { return Json::object({{"status", status}, {"body", std::move(body)}}); }

// The fake's script for a fault, and whether it needs the fake at all.
Json script_for(const std::string& platform, Fault f) {
  const int code = f == Fault::Http429 ? 429 : 500;
  const bool http_fault = f == Fault::Http500 || f == Fault::Http429;
  // Once up: dropped without a close frame, a close frame, or left open with pings unanswered.
  const Json conn = f == Fault::PingTimeout ? list({})
                    : f == Fault::CloseFrame ? list({Json::object({{"close", true}})})
                                             : list({Json::object({{"terminate", true}})});
  if (platform == "feishu") {
    const Json ep = answer(200, Json::object({{"code", 0}, {"data", Json::object({{"URL", "$WS"}})}}));
    return Json::object({{"endpoint", list({http_fault ? answer(code, "busy") : ep})},
                         {"connections", list({conn})},
                         {"no_pong", f == Fault::PingTimeout}});
  }
  if (platform == "dingtalk") {
    const Json opened = answer(200, Json::object({{"endpoint", "$WS"}, {"ticket", "tk"}}));
    return Json::object({{"open", list({http_fault ? answer(code, "busy") : opened})},
                         {"connections", list({conn})},
                         {"no_pong", f == Fault::PingTimeout}});
  }
  const Json good = answer(200, Json::object({{"ret", 0}, {"msgs", Json::array()}, {"get_updates_buf", ""}}));
  if (f == Fault::Lost) return Json::object({{"/ilink/bot/getupdates", list({good, answer(500, "down")})}});
  return Json::object({{"/ilink/bot/getupdates", list({http_fault ? answer(code, "busy") : good})}});
}

struct Outcome {
  std::vector<std::string> ups;
  std::vector<std::string> errors;
  std::vector<std::string> log;  // the relay log's statuses
  std::chrono::milliseconds back_off{0};
};

Outcome run_fault(const std::string& platform, Fault f) {
  zv_testing::TempHome home;
  home.fix_clock("2026-01-02T03:04:05Z");
  zv_testing::TempDir dir("connection-" + platform);
  FakeHost host;
  std::unique_ptr<NodeFake> node;
  std::unique_ptr<testing::WechatFake> wechat;
  std::optional<zv_testing::ScopedInstall<net::TlsEnv>> authority;  // the fake's, trusted or not
  relay::RelayRunContext ctx;
  ctx.registry_key = "__legacy__";
  ctx.platform = relay::find_platform(platform)->id;
  ctx.app_id = "app-1";
  ctx.secret = "the-secret";
  if (f == Fault::Refused) {
    ctx.base_url = fmt::format("https://127.0.0.1:{}", closed_port());
  } else if (platform == "wechat") {
    wechat = std::make_unique<testing::WechatFake>(dir, script_for(platform, f));
    ctx.base_url = wechat->base();
  } else {
    node = std::make_unique<NodeFake>(dir, platform + "_fake.mjs", script_for(platform, f));
    EXPECT_TRUE(node->ready()) << node->start_error();
    ctx.base_url = node->base();
    authority.emplace(net::tls_env, net::install_tls_env, net::TlsEnv{.ca_file = node->ca()});
  }
  // The fake's authority is not trusted (over what a fake installs for itself, too).
  if (f == Fault::Tls) authority.emplace(net::tls_env, net::install_tls_env, net::TlsEnv{});
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  // Every wait passes at once on the test clock; the first one after a fault is the back-off,
  // and the run ends there.
  const auto observe = relay::testing::use_wait_observer([&](std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    home.clock().advance(d);
    std::lock_guard lock(host.mu);
    if (!host.errors.empty()) host.source.cancel();
  });
  std::unique_ptr<relay::Connector> connector;
  if (platform == "feishu") connector = std::make_unique<FeishuConnector>(kKeepAlive);
  else if (platform == "dingtalk") connector = std::make_unique<DingtalkConnector>(kKeepAlive);
  else connector = std::make_unique<WechatConnector>();
  auto running = std::async(std::launch::async, [&] { run_link(*connector, ctx, host); });
  if (f == Fault::PingTimeout) {
    // The first ping went out at the connection's start; the peer's time to answer passes.
    EXPECT_TRUE(zv_testing::until([&] { return !node->find(platform == "feishu" ? "frame" : "ping").empty(); }));
    home.clock().advance(kKeepAlive.timeout);
  }
  EXPECT_EQ(running.wait_for(zv_testing::kWaitLimit), std::future_status::ready) << platform;
  host.source.cancel();
  running.wait();
  Outcome o;
  {
    std::lock_guard lock(host.mu);
    o.ups = host.ups;
    o.errors = host.errors;
    for (const auto& e : host.errors) EXPECT_EQ(e.find("the-secret"), std::string::npos) << e;
  }
  if (auto items = relay::read_relay_log_file())
    for (const auto& i : *items) o.log.push_back(i.status);
  std::lock_guard lock(mu);
  if (!waits.empty()) o.back_off = waits.back();
  return o;
}

TEST(ConnectionCore, EachFaultEndsAlikeOnEveryPlatform) {
  struct Row {
    const char* name;
    Fault fault;
    bool was_up;
    bool websocket_only;
    const char* error_part;  // in the one error; empty: not looked at
  };
  const Row rows[] = {
      {"refused connection", Fault::Refused, false, false, ""},
      {"TLS failure", Fault::Tls, false, false, ""},
      {"500 on the first call", Fault::Http500, false, false, ""},
      {"429 on the first call", Fault::Http429, false, false, ""},
      {"lost once up", Fault::Lost, true, false, ""},
      {"close frame", Fault::CloseFrame, true, true, "连接已关闭"},
      {"ping time-out", Fault::PingTimeout, true, true, "心跳超时"},
  };
  struct Platform {
    std::string name;
    std::string up_text;
    std::chrono::milliseconds min, max;  // the first wait of its back-off
  };
  const Platform platforms[] = {
      {"feishu", "up:已建立飞书长连接", 0ms, 30000ms},
      {"dingtalk", "up:已连接钉钉 Stream", 4000ms, 4999ms},
      {"wechat", "up:微信 iLink 长轮询已启动", 4500ms, 5500ms},
  };
  for (const Row& r : rows) {
    for (const Platform& p : platforms) {
      if (r.websocket_only && p.name == "wechat") continue;
      SCOPED_TRACE(fmt::format("{} on {}", r.name, p.name));
      const Outcome o = run_fault(p.name, r.fault);
      EXPECT_EQ(o.errors.size(), 1u);
      if (!o.errors.empty()) {
        EXPECT_NE(o.errors[0].find(r.error_part), std::string::npos) << o.errors[0];
      }
      if (r.was_up) {
        EXPECT_EQ(o.ups, (std::vector<std::string>{p.up_text, "down"}));
        EXPECT_EQ(o.log, std::vector<std::string>{"disconnected"});
      } else {
        EXPECT_TRUE(o.ups.empty());
        EXPECT_EQ(o.log, std::vector<std::string>{"reconnecting"});
      }
      EXPECT_GE(o.back_off, p.min);
      EXPECT_LE(o.back_off, p.max);
    }
  }
}

// The other side of the time-out: a peer that answers every ping stays connected while the clock
// passes its time to answer several times over (DingTalk's pongs are taken inside the reads).
TEST(ConnectionCore, APeerThatAnswersItsPingsStaysConnected) {
  constexpr relay::KeepAlive keep{300ms, 900ms};
  for (const std::string platform : {"feishu", "dingtalk"}) {
    SCOPED_TRACE(platform);
    zv_testing::TempHome home;
    home.fix_clock("2026-01-02T03:04:05Z");
    zv_testing::TempDir dir("answered-" + platform);
    Json script = script_for(platform, Fault::PingTimeout);  // left open
    script.set("no_pong", false);
    NodeFake node(dir, platform + "_fake.mjs", script);
    ASSERT_TRUE(node.ready()) << node.start_error();
    const zv_testing::ScopedInstall trust(net::tls_env, net::install_tls_env, {.ca_file = node.ca()});
    relay::RelayRunContext ctx;
    ctx.registry_key = "__legacy__";
    ctx.platform = relay::find_platform(platform)->id;
    ctx.app_id = "app-1";
    ctx.secret = "the-secret";
    ctx.base_url = node.base();
    FakeHost host;
    std::unique_ptr<relay::Connector> connector;
    if (platform == "feishu") connector = std::make_unique<FeishuConnector>(keep);
    else connector = std::make_unique<DingtalkConnector>(keep);
    auto running = std::async(std::launch::async, [&] { run_link(*connector, ctx, host); });
    const std::string seen = platform == "feishu" ? "frame" : "ping";
    for (std::size_t pings = 1; pings <= 5; ++pings) {
      EXPECT_TRUE(zv_testing::until([&] { return node.find(seen).size() >= pings; })) << pings;
      home.clock().advance(keep.period);
    }
    host.source.cancel();
    running.wait();
    std::lock_guard lock(host.mu);
    EXPECT_TRUE(host.errors.empty()) << fmt::format("{}", fmt::join(host.errors, " / "));
    EXPECT_EQ(host.ups.size(), 1u);
  }
}

}  // namespace
}  // namespace connectors
