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
#include "connector_run.hpp"
#include "core/json.hpp"

using namespace std::chrono_literals;
using core::Json;

namespace {

using bench::Clock;

Json open_answer() {
  return Json(core::JsonArray{Json::object({{"status", 200}, {"body", Json::object({{"endpoint", "$WS"}, {"ticket", "t"}})}})});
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

struct Run : bench::ConnectorRun<connectors::DingtalkConnector> {
  Run() : ConnectorRun("dingtalk", "ding_bench", "dingtalk_fake.mjs") {}
};

int throughput(std::size_t n) {
  Json actions = Json::array();
  actions.push(Json::object({{"wait", Json::object({{"type", "ping"}, {"count", 1}})}}));
  for (std::size_t i = 0; i < n; ++i) actions.push(Json::object({{"frame", robot_frame(i)}}));
  Run run;
  if (!run.start(Json::object({{"open", open_answer()}, {"connections", Json(core::JsonArray{actions})}}))) return 1;
  return run.report_throughput(n, "robot frames", [&] { return run.fake->find("ack").size(); });
}

int reconnect(int drops) {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<Clock::time_point> wait_starts;
  const auto recorded_waits = relay::testing::use_wait_observer([&](std::chrono::milliseconds d) {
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
                   if (auto p = run.connector.prove_credentials(relay::row_of(relay::Platform::Dingtalk), ctx.base_url, ctx.app_id, ctx.secret); !p)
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
