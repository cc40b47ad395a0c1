// What the command sandbox costs per command: `true` through the run_command tool as the user
// approved it (bare) and as it runs unasked (under bubblewrap, with its own network namespace and
// the relay to the program's proxy), alternating, in a temporary home. Then one HTTP request by
// `curl` to a stand-in server on 127.0.0.1: bare and direct, and inside the sandbox through the
// relay and the proxy, timed by curl itself (its time_total), alternating.
//   bench_command_sandbox [runs]   (default 300 of each)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/net_env_test_support.hpp"
#include "agent/runner.hpp"
#include "agent/sandbox_net.hpp"
#include "agent/tools.hpp"
#include "core/json.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// CPU time (user and system) of the children reaped so far, in ms: the sandbox's own work,
// whatever the machine's load does to the wall clock.
double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

agent::ToolResult run_line(bool contained, const std::filesystem::path& dir, const std::string& line) {
  agent::ToolExecutionContext ctx;
  ctx.working_dir = dir;
  ctx.contain_commands = contained;
  return agent::execute_tool("run_command", core::Json::object({{"command", line}}).dump(), ctx);
}

double run_once(bool contained, const std::filesystem::path& dir, double* cpu = nullptr) {
  const double cpu_before = children_cpu_ms();
  const auto t0 = Clock::now();
  const agent::ToolResult r = run_line(contained, dir, "true");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r.success) {
    std::fprintf(stderr, "run_command failed: %s\n", r.error ? r.error->c_str() : "?");
    std::exit(1);
  }
  if (cpu) *cpu += children_cpu_ms() - cpu_before;
  return ms;
}

// The sandbox as it was before its network namespace: the same arguments without
// --unshare-net, the proxy's binds and the relay.
double run_without_network(const std::filesystem::path& dir) {
  std::vector<std::string> args = agent::command_sandbox_args(dir, dir);
  const agent::SandboxNetwork network = agent::sandbox_network();
  std::erase(args, std::string("--unshare-net"));
  const auto drop = [&](const std::vector<std::string>& part) {
    if (part.empty()) return;
    auto at = std::search(args.begin(), args.end(), part.begin(), part.end());
    if (at != args.end()) args.erase(at, at + static_cast<std::ptrdiff_t>(part.size()));
  };
  drop(network.bwrap_args);
  drop(network.command_prefix);
  agent::PreparedProcess p;
  p.program = agent::command_sandbox_program();
  p.args = std::move(args);
  p.working_dir = dir;
  p.contained = true;
  for (const char* a : {"/bin/sh", "-c", "true"}) agent::push_command_arg(p, a);
  const auto t0 = Clock::now();
  auto out = agent::run_process_captured(p, std::chrono::seconds(30), nullptr);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!out || out->exit_code != 0) {
    std::fprintf(stderr, "the sandbox without its network failed\n");
    std::exit(1);
  }
  return ms;
}

struct CurlTimes {
  double request_ms;  // curl's own time_total: connect, request, response
  double process_ms;  // the curl process from its start to its end, timed by the line's shell
};

CurlTimes curl_once(bool contained, const std::filesystem::path& dir, const std::string& url) {
  const std::string line = std::string("s=$(date +%s%N); curl -sS -o /dev/null -w '%{time_total}' ") +
                           (contained ? "" : "--noproxy '*' ") + url + "; e=$(date +%s%N); echo \" $((e - s))\"";
  const agent::ToolResult r = run_line(contained, dir, line);
  if (!r.success) {
    std::fprintf(stderr, "curl failed (%s): %s %s\n", contained ? "sandboxed" : "bare", r.output.c_str(),
                 r.error ? r.error->c_str() : "");
    std::exit(1);
  }
  char* rest = nullptr;
  const double request = std::strtod(r.output.c_str(), &rest) * 1000.0;
  return {request, std::strtod(rest, nullptr) / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  zv_testing::TempHome home;
  agent::set_sandbox_relay_path(ZELVIK_NET_RELAY_PATH);
  if (auto ok = agent::command_sandbox_available(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    return 1;
  }
  const auto dir = home.dir();
  for (int i = 0; i < 10; ++i) {
    run_once(false, dir);
    run_once(true, dir);
  }
  std::vector<double> bare, sandboxed, without_network;
  double bare_cpu = 0, sandboxed_cpu = 0;
  for (int i = 0; i < runs; ++i) {
    bare.push_back(run_once(false, dir, &bare_cpu));
    sandboxed.push_back(run_once(true, dir, &sandboxed_cpu));
    without_network.push_back(run_without_network(dir));
  }
  const double added = percentile(sandboxed, 0.5) - percentile(bare, 0.5);
  std::printf("bare:      median %.2f ms, p99 %.2f ms\n", percentile(bare, 0.5), percentile(bare, 0.99));
  std::printf("sandboxed: median %.2f ms, p99 %.2f ms\n", percentile(sandboxed, 0.5), percentile(sandboxed, 0.99));
  std::printf("sandboxed without its network namespace, proxy bind and relay: median %.2f ms, p99 %.2f ms\n",
              percentile(without_network, 0.5), percentile(without_network, 0.99));
  std::printf("added:     median %.2f ms, p99 %.2f ms (%d runs each)\n", added,
              percentile(sandboxed, 0.99) - percentile(bare, 0.99), runs);
  std::printf("children's CPU per command: bare %.2f ms, sandboxed %.2f ms\n", bare_cpu / runs, sandboxed_cpu / runs);

  zv_testing::TestServer stand_in([](const std::string&) { return zv_testing::http_reply(200, std::string(4096, 'x')); });
  agent::testing::use_proxy_loopback_ports({stand_in.port()});
  const std::string url = stand_in.url("/");
  const int curl_runs = std::max(10, runs / 3);
  for (int i = 0; i < 5; ++i) {
    curl_once(false, dir, url);
    curl_once(true, dir, url);
  }
  std::vector<double> direct, proxied, direct_process, proxied_process;
  for (int i = 0; i < curl_runs; ++i) {
    const CurlTimes d = curl_once(false, dir, url);
    const CurlTimes p = curl_once(true, dir, url);
    direct.push_back(d.request_ms);
    direct_process.push_back(d.process_ms);
    proxied.push_back(p.request_ms);
    proxied_process.push_back(p.process_ms);
  }
  const auto show = [](const char* what, const std::vector<double>& bare_v, const std::vector<double>& via) {
    std::printf("%s: bare, direct median %.2f ms, p99 %.2f ms; sandboxed, via the proxy median %.2f ms, p99 %.2f ms "
                "(%.2f x the median)\n",
                what, percentile(bare_v, 0.5), percentile(bare_v, 0.99), percentile(via, 0.5), percentile(via, 0.99),
                percentile(via, 0.5) / percentile(bare_v, 0.5));
  };
  show("curl's request (time_total)", direct, proxied);
  show("the curl process", direct_process, proxied_process);
  std::printf("(%d runs each)\n", curl_runs);
  return 0;
}
