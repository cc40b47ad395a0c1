#pragma once
// What the connector benchmarks share: a relay channel drained at once, and a connector's loop run
// against one of tests/fixtures/relay's fakes on 127.0.0.1.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectors/node_fake_test_support.hpp"
#include "core/json.hpp"
#include "measure.hpp"
#include "net/tls_env.hpp"
#include "relay/log.hpp"
#include "relay/env_test_support.hpp"
#include "relay/text.hpp"
#include "testing/scoped_install.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

// A relay channel drained at once: counts deliveries and stamps connection changes.
class CountingHost final : public relay::RelayHost {
 public:
  bool deliver(std::vector<relay::RemoteIncomingMessage> ms) override {
    if (delivered == 0) first = Clock::now();
    delivered += ms.size();
    last = Clock::now();
    return true;
  }
  void connected(bool up, const std::string&) override {
    std::lock_guard lock(mu);
    (up ? ups : downs).push_back(Clock::now());
  }
  void error(const std::string&) override {}
  void log(const std::string& direction, const std::string& text, const std::string& status) override {
    relay::append_relay_log(relay::kLegacyKey, direction, {}, {}, {}, text, status);
  }
  void ignored(const std::string& text) override { log("incoming", text, "ignored"); }
  void wait(std::chrono::milliseconds length) override { relay::relay_env()->wait(length, token); }
  const core::CancelToken& cancel() const override { return token; }

  std::size_t up_count() {
    std::lock_guard lock(mu);
    return ups.size();
  }

  std::atomic<std::size_t> delivered{0};
  Clock::time_point first, last;
  std::mutex mu;
  std::vector<Clock::time_point> ups, downs;
  core::CancelSource source;
  core::CancelToken token = source.token();
};

// One connector loop on a fresh home, against the fake `fixture` playing `script`.
template <class Connector>
struct ConnectorRun {
  ConnectorRun(std::string platform, std::string app_id, std::string fixture)
      : platform(std::move(platform)), app_id(std::move(app_id)), fixture(std::move(fixture)) {}
  ~ConnectorRun() {
    host.source.cancel();
    if (loop.valid()) loop.wait();
  }

  relay::RelayRunContext context() const {
    relay::RelayRunContext ctx;
    ctx.registry_key = "__legacy__";
    ctx.platform = relay::find_platform(platform)->id;
    ctx.app_id = app_id;
    ctx.secret = "bench-secret";
    ctx.base_url = fake->base();
    return ctx;
  }

  bool start(const core::Json& script, const std::function<void(const relay::RelayRunContext&)>& before_loop = {}) {
    fake = std::make_unique<connectors::NodeFake>(dir, fixture, script);
    if (!fake->ready()) {
      std::fprintf(stderr, "the fake did not start (run scripts/setup): %s\n", fake->start_error().c_str());
      return false;
    }
    trust.emplace(net::tls_env, net::install_tls_env, net::TlsEnv{.ca_file = fake->ca()});
    // A running app has its relay log open already; the first append of a fresh home creates it.
    relay::append_relay_log("__legacy__", "system", {}, {}, {}, "bench", "info");
    if (before_loop) before_loop(context());
    rss_before = rss_kib();
    loop = std::async(std::launch::async, [this, ctx = context()] { relay::run_connector_link(connector, ctx, host); });
    return true;
  }

  // Waits for n deliveries and for acks() to reach n, then prints the rates; 1 when they never came.
  int report_throughput(std::size_t n, const char* what, const std::function<std::size_t()>& acks) {
    using namespace std::chrono_literals;
    if (!zv_testing::until([&] { return host.delivered >= n; }, 120s)) {
      std::fprintf(stderr, "only %zu of %zu delivered\n", host.delivered.load(), n);
      return 1;
    }
    Clock::time_point up;
    {
      std::lock_guard lock(host.mu);
      up = host.ups.front();
    }
    const double from_up = std::chrono::duration<double, std::milli>(host.last - up).count();
    const double from_first = std::chrono::duration<double, std::milli>(host.last - host.first).count();
    zv_testing::until([&] { return acks() >= n; }, 60s);
    std::printf("throughput: %zu %s delivered and acknowledged (%zu acks seen by the fake)\n", n, what, acks());
    std::printf("  from connected: %.1f ms, %.0f messages/s\n", from_up, static_cast<double>(n) / from_up * 1000);
    std::printf("  first to last delivery: %.1f ms, %.0f messages/s\n", from_first, static_cast<double>(n) / from_first * 1000);
    return 0;
  }

  std::string platform, app_id, fixture;
  zv_testing::TempHome home;
  zv_testing::TempDir dir{"bench-connector"};
  std::unique_ptr<connectors::NodeFake> fake;
  CountingHost host;
  Connector connector;
  std::future<void> loop;
  long rss_before = 0;
  std::optional<zv_testing::ScopedInstall<net::TlsEnv>> trust;  // the fake's authority, while it serves
};

}  // namespace bench
