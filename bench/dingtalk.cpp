// The DingTalk Stream loop against the fake platform of tests/fixtures/relay on 127.0.0.1 (Node
// and ws, TLS with a throw-away authority; run scripts/setup first):
//   throughput [messages]  robot frames pushed as fast as the fake can send them, each handed to
//                          a relay channel that is drained at once and acknowledged; timed from
//                          the connection to the last delivery
//   reconnect [drops]      the fake closes the connection after our first ping; the time from the
//                          loop seeing the drop to connected again, less the back-off it waited
//   memory [minutes]       resident memory of an idle connected loop (pings every 90 s) before the
//                          loop starts (after a first onboarding check), once connected and each
//                          minute after
//   bench_dingtalk throughput 20000 | reconnect 3 | memory 10
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "connectors/dingtalk.hpp"
#include "connectors/node_fake.hpp"
#include "core/json.hpp"
#include "measure.hpp"
#include "relay/log.hpp"
#include "relay/pipeline.hpp"
#include "testing/temp_home.hpp"

using namespace std::chrono_literals;
using core::Json;

namespace {

using Clock = std::chrono::steady_clock;

// A relay channel drained at once: counts deliveries and stamps connection changes.
class CountingHost final : public relay::LoopHost {
 public:
  bool deliver(relay::RemoteIncomingMessage) override {
    if (++delivered == 1) first = Clock::now();
    last = Clock::now();
    return true;
  }
  void connected(bool up, const std::string&) override {
    std::lock_guard lock(mu);
    (up ? ups : downs).push_back(Clock::now());
  }
  void error(const std::string&) override {}
  const core::CancelToken& cancel() const override { return token; }

  std::atomic<std::size_t> delivered{0};
  Clock::time_point first, last;
  std::mutex mu;
  std::vector<Clock::time_point> ups, downs;
  core::CancelSource source;
  core::CancelToken token = source.token();
};

Json open_answer() {
  return Json(core::JsonArray{Json::object({{"status", 200}, {"body", Json::object({{"endpoint", "$WS"}, {"ticket", "t"}})}})});
}

relay::RelayRunContext context(const connectors::NodeFake& fake) {
  relay::RelayRunContext ctx;
  ctx.registry_key = "__legacy__";
  ctx.platform = "dingtalk";
  ctx.app_id = "ding_bench";
  ctx.secret = "bench-secret";
  ctx.base_url = fake.base();
  return ctx;
}

std::string robot_frame(std::size_t i) {
  const std::string data = Json::object({{"msgId", fmt::format("msg-{}", i)},
                                         {"conversationId", fmt::format("cid-{}", i % 100)},
                                         {"msgtype", "text"},
                                         {"text", Json::object({{"content", fmt::format("第 {} 条消息 hello", i)}})},
                                         {"sessionWebhook", "$HOOK"},
                                         {"senderStaffId", "staff"},
                                         {"createAt", 1700000000000}})
                               .dump();
  return Json::object({{"specVersion", "1.0"},
                       {"type", "CALLBACK"},
                       {"headers", Json::object({{"topic", connectors::kDingtalkRobotTopic},
                                                 {"messageId", fmt::format("m-{}", i)},
                                                 {"contentType", "application/json"}})},
                       {"data", data}})
      .dump();
}

struct Run {
  zv_testing::TempHome home;
  zv_testing::TempDir dir{"bench-dingtalk"};
  std::unique_ptr<connectors::NodeFake> fake;
  CountingHost host;
  connectors::DingtalkConnector connector;
  std::future<void> loop;

  long rss_before = 0;
  bool start(const Json& script, const std::function<void(const relay::RelayRunContext&)>& before_loop = {}) {
    fake = std::make_unique<connectors::NodeFake>(dir, "dingtalk_fake.mjs", script);
    if (!fake->ready()) {
      std::fprintf(stderr, "the fake did not start (run scripts/setup)\n");
      return false;
    }
    setenv("ZELVIK_CA_FILE", fake->ca().c_str(), 1);
    // A running app has its relay log open already; the first append of a fresh home creates it.
    relay::append_relay_log("__legacy__", "system", {}, {}, {}, "bench", "info");
    if (before_loop) before_loop(context(*fake));
    rss_before = bench::rss_kib();
    loop = std::async(std::launch::async, [this, ctx = context(*fake)] { connector.run(ctx, host); });
    return true;
  }
  ~Run() {
    host.source.cancel();
    if (loop.valid()) loop.wait();
    relay::set_wait_observer({});
  }
};

int throughput(std::size_t n) {
  Json actions = Json::array();
  actions.push(Json::object({{"wait", Json::object({{"type", "ping"}, {"count", 1}})}}));
  for (std::size_t i = 0; i < n; ++i) actions.push(Json::object({{"frame", robot_frame(i)}}));
  Run run;
  if (!run.start(Json::object({{"open", open_answer()}, {"connections", Json(core::JsonArray{actions})}}))) return 1;
  if (!zv_testing::until([&] { return run.host.delivered >= n; }, 120s)) {
    std::fprintf(stderr, "only %zu of %zu delivered\n", run.host.delivered.load(), n);
    return 1;
  }
  Clock::time_point up;
  {
    std::lock_guard lock(run.host.mu);
    up = run.host.ups.front();
  }
  const double from_up = std::chrono::duration<double, std::milli>(run.host.last - up).count();
  const double from_first = std::chrono::duration<double, std::milli>(run.host.last - run.host.first).count();
  zv_testing::until([&] { return run.fake->find("ack").size() >= n; }, 60s);
  std::printf("throughput: %zu robot frames delivered and acknowledged (%zu acks seen by the fake)\n", n,
              run.fake->find("ack").size());
  std::printf("  from connected: %.1f ms, %.0f messages/s\n", from_up, static_cast<double>(n) / from_up * 1000);
  std::printf("  first to last delivery: %.1f ms, %.0f messages/s\n", from_first, static_cast<double>(n) / from_first * 1000);
  return 0;
}

int reconnect(int drops) {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<Clock::time_point> wait_starts;
  relay::set_wait_observer([&](std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    wait_starts.push_back(Clock::now());
  });
  Json connections = Json::array();
  for (int i = 0; i < drops; ++i)
    connections.push(Json(core::JsonArray{Json::object({{"wait", Json::object({{"type", "ping"}, {"count", 1}})}}),
                                          Json::object({{"close", true}})}));
  Run run;
  if (!run.start(Json::object({{"open", open_answer()}, {"connections", connections}}))) return 1;
  auto ups = [&] {
    std::lock_guard lock(run.host.mu);
    return run.host.ups.size();
  };
  if (!zv_testing::until([&] { return ups() >= static_cast<std::size_t>(drops) + 1; }, 300s)) {
    std::fprintf(stderr, "did not reconnect %d times\n", drops);
    return 1;
  }
  std::lock_guard lock(run.host.mu);
  std::lock_guard wl(mu);
  std::printf("reconnect: %d drops\n", drops);
  double worst = 0;
  for (int i = 0; i < drops; ++i) {
    const auto took = std::chrono::duration<double, std::milli>(run.host.ups[i + 1] - run.host.downs[i]).count();
    const auto waited = static_cast<double>(waits[i].count());
    const auto before = std::chrono::duration<double, std::milli>(wait_starts[i] - run.host.downs[i]).count();
    worst = std::max(worst, took - waited);
    std::printf("  drop %d: back-off %.0f ms, connected again after %.1f ms (%.1f ms beyond the back-off, %.1f ms of it "
                "before the wait)\n",
                i + 1, waited, took, took - waited, before);
  }
  std::printf("  worst beyond the back-off: %.1f ms\n", worst);
  return 0;
}

int memory(int minutes) {
  Run run;
  // Connection 0 is a first onboarding check, which loads TLS, HTTP and the relay log as a running
  // app has them; the loop's own connection is the second.
  if (!run.start(Json::object({{"open", open_answer()}, {"connections", Json(core::JsonArray{Json::array(), Json::array()})}}),
                 [&](const relay::RelayRunContext& ctx) {
                   if (auto p = run.connector.prove_credentials("dingtalk", ctx.base_url, ctx.app_id, ctx.secret); !p)
                     std::fprintf(stderr, "onboarding check: %s\n", p.error().message.c_str());
                 }))
    return 1;
  const long before = run.rss_before;
  zv_testing::until([&] {
    std::lock_guard lock(run.host.mu);
    return !run.host.ups.empty();
  });
  std::this_thread::sleep_for(2s);  // let the handshake's buffers settle
  const long connected = bench::rss_kib();
  std::printf("memory: before %ld KiB, connected %ld KiB (+%ld KiB)\n", before, connected, connected - before);
  long peak = connected;
  for (int m = 1; m <= minutes; ++m) {
    std::this_thread::sleep_for(60s);
    const long now = bench::rss_kib();
    peak = std::max(peak, now);
    std::printf("  minute %d: %ld KiB (%+ld KiB since connected), pings seen %zu\n", m, now, now - connected,
                run.fake->find("ping").size());
    std::fflush(stdout);
  }
  std::printf("  peak growth over %d minutes: %+ld KiB\n", minutes, peak - connected);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throughput") return throughput(argc > 2 ? std::stoul(argv[2]) : 20000);
  if (mode == "reconnect") return reconnect(argc > 2 ? std::stoi(argv[2]) : 3);
  if (mode == "memory") return memory(argc > 2 ? std::stoi(argv[2]) : 10);
  std::fputs("usage: bench_dingtalk throughput [messages] | reconnect [drops] | memory [minutes]\n", stderr);
  return 2;
}
