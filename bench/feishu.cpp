// The Feishu long connection loop against the fake open platform of tests/fixtures/relay on
// 127.0.0.1 (Node, ws and protobufjs, TLS with a throw-away authority; run scripts/setup first):
//   throughput [messages]  user-message event frames pushed as fast as the fake can send them,
//                          each handed to a relay channel that is drained at once and
//                          acknowledged; timed from the connection to the last delivery
//   reconnect [drops]      the endpoint's settings are interval 1 s and nonce 0; the fake closes
//                          the connection after our first ping; the time from the loop seeing the
//                          drop to connected again, and what of it was the back-off; then a drop
//                          whose first endpoint request fails, so the next attempt waits the 1 s
//   memory [minutes]       resident memory of an idle connected loop (pings every 120 s) before
//                          the loop starts (after a first onboarding check), once connected and
//                          each minute after
//   bench_feishu throughput 20000 | reconnect 3 | memory 10
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "connectors/feishu.hpp"
#include "connector_run.hpp"
#include "core/json.hpp"

using namespace std::chrono_literals;
using core::Json;

namespace {

using bench::Clock;

// The endpoint answer; config is the server's client settings (null: none sent).
Json endpoint(Json config) {
  Json data = Json::object({{"URL", "$WS?device_id=7&service_id=9"}});
  if (!config.is_null()) data.set("ClientConfig", std::move(config));
  return Json(core::JsonArray{Json::object({{"status", 200}, {"body", Json::object({{"code", 0}, {"data", data}})}})});
}

Json wait_for_ping() { return Json::object({{"wait", Json::object({{"type", "ping"}, {"count", 1}})}}); }

Json event_frame(std::size_t i) {
  const std::string content = Json::object({{"text", fmt::format("第 {} 条消息 hello", i)}}).dump();
  const std::string payload =
      Json::object({{"header", Json::object({{"event_type", "im.message.receive_v1"}, {"event_id", fmt::format("ev-{}", i)}})},
                    {"event", Json::object({{"sender", Json::object({{"sender_type", "user"},
                                                                      {"sender_id", Json::object({{"open_id", "ou_bench"}})}})},
                                            {"message", Json::object({{"message_id", fmt::format("om-{}", i)},
                                                                      {"chat_id", fmt::format("oc-{}", i % 100)},
                                                                      {"message_type", "text"},
                                                                      {"content", content},
                                                                      {"create_time", "1700000000123"}})}})}})
          .dump();
  Json headers = Json::array();
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"type", "event"},
                             {"message_id", fmt::format("m-{}", i)},
                             {"sum", "1"},
                             {"seq", "0"},
                             {"trace_id", "t"}})
    headers.push(Json(core::JsonArray{Json(k), Json(v)}));
  return Json::object({{"frame", Json::object({{"method", 1}, {"headers", headers}, {"payload", payload},
                                                {"seq_id", static_cast<std::int64_t>(i)}, {"log_id", 6}, {"service", 9}})}});
}

struct Run : bench::ConnectorRun<connectors::FeishuConnector> {
  Run() : ConnectorRun("feishu", "cli_bench", "feishu_fake.mjs") {}
  // The client's data frames the fake saw: acknowledgements.
  std::size_t acks() {
    std::size_t n = 0;
    for (const auto& f : fake->find("frame"))
      if (f.find("method")->as_int() == 1) ++n;
    return n;
  }
};

int throughput(std::size_t n) {
  Json actions = Json::array();
  actions.push(wait_for_ping());
  for (std::size_t i = 0; i < n; ++i) actions.push(event_frame(i));
  Run run;
  if (!run.start(Json::object({{"endpoint", endpoint(nullptr)}, {"connections", Json(core::JsonArray{actions})}}))) return 1;
  return run.report_throughput(n, "event frames", [&] { return run.acks(); });
}

int reconnect(int drops) {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  const auto recorded_waits = relay::testing::use_wait_observer([&](std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
  });
  Json connections = Json::array();
  for (int i = 0; i < drops; ++i) connections.push(Json(core::JsonArray{wait_for_ping(), Json::object({{"close", true}})}));
  Run run;
  const Json config = Json::object({{"ReconnectInterval", 1}, {"ReconnectNonce", 0}});
  if (!run.start(Json::object({{"endpoint", endpoint(config)}, {"connections", connections}}))) return 1;
  if (!zv_testing::until([&] { return run.host.up_count() >= static_cast<std::size_t>(drops) + 1; }, 300s)) {
    std::fprintf(stderr, "did not reconnect %d times\n", drops);
    return 1;
  }
  std::lock_guard lock(run.host.mu);
  std::lock_guard wl(mu);
  std::printf("reconnect: %d drops (interval 1 s, nonce 0)\n", drops);
  double worst = 0;
  for (int i = 0; i < drops; ++i) {
    const auto took = std::chrono::duration<double, std::milli>(run.host.ups[i + 1] - run.host.downs[i]).count();
    const auto waited = i < static_cast<int>(waits.size()) ? static_cast<double>(waits[i].count()) : 0.0;
    worst = std::max(worst, took);
    std::printf("  drop %d: back-off %.0f ms, connected again after %.1f ms\n", i + 1, waited, took);
  }
  std::printf("  worst: %.1f ms\n", worst);
  return 0;
}

// A drop whose first endpoint request afterwards fails: the second attempt waits the interval.
int reconnect_after_failure() {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  const auto recorded_waits = relay::testing::use_wait_observer([&](std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
  });
  const Json config = Json::object({{"ReconnectInterval", 1}, {"ReconnectNonce", 0}});
  Json answers = endpoint(config);
  answers.push(Json::object({{"status", 500}, {"body", ""}}));
  answers.push(endpoint(config).items()[0]);
  Run run;
  if (!run.start(Json::object({{"endpoint", answers},
                               {"connections", Json(core::JsonArray{Json(core::JsonArray{wait_for_ping(), Json::object({{"close", true}})})})}})))
    return 1;
  if (!zv_testing::until([&] { return run.host.up_count() >= 2; }, 60s)) {
    std::fprintf(stderr, "did not reconnect after the failed endpoint request\n");
    return 1;
  }
  std::lock_guard lock(run.host.mu);
  std::lock_guard wl(mu);
  std::string backoffs;
  for (const auto& w : waits) backoffs += fmt::format(" {} ms", w.count());
  std::printf("  a drop, then a failed endpoint request: connected again after %.1f ms (back-offs:%s)\n",
              std::chrono::duration<double, std::milli>(run.host.ups[1] - run.host.downs[0]).count(), backoffs.c_str());
  return 0;
}

int memory(int minutes) {
  Run run;
  // Connection 0 is a first onboarding check, which loads TLS, HTTP and the relay log as a running
  // app has them; the loop's own connection is the second.
  if (!run.start(Json::object({{"endpoint", endpoint(nullptr)}, {"connections", Json(core::JsonArray{Json::array(), Json::array()})}}),
                 [&](const relay::RelayRunContext& ctx) {
                   if (auto p = run.connector.prove_credentials(relay::row_of(relay::Platform::Feishu), ctx.base_url, ctx.app_id, ctx.secret); !p)
                     std::fprintf(stderr, "onboarding check: %s\n", p.error().message.c_str());
                 }))
    return 1;
  const long before = run.rss_before;
  zv_testing::until([&] { return run.host.up_count() > 0; });
  std::this_thread::sleep_for(2s);  // let the handshake's buffers settle
  const long connected = bench::rss_kib();
  std::printf("memory: before %ld KiB, connected %ld KiB (+%ld KiB)\n", before, connected, connected - before);
  long peak = connected;
  for (int m = 1; m <= minutes; ++m) {
    std::this_thread::sleep_for(60s);
    const long now = bench::rss_kib();
    peak = std::max(peak, now);
    std::size_t pings = 0;
    for (const auto& f : run.fake->find("frame"))
      if (f.find("method")->as_int() == 0) ++pings;
    std::printf("  minute %d: %ld KiB (%+ld KiB since connected), pings seen %zu\n", m, now, now - connected, pings);
    std::fflush(stdout);
  }
  std::printf("  peak growth over %d minutes: %+ld KiB\n", minutes, peak - connected);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throughput") return throughput(argc > 2 ? std::stoul(argv[2]) : 20000);
  if (mode == "reconnect") {
    if (int r = reconnect(argc > 2 ? std::stoi(argv[2]) : 3)) return r;
    return reconnect_after_failure();
  }
  if (mode == "memory") return memory(argc > 2 ? std::stoi(argv[2]) : 10);
  std::fputs("usage: bench_feishu throughput [messages] | reconnect [drops] | memory [minutes]\n", stderr);
  return 2;
}
