// What the sandboxes' proxy costs a download: `curl` of a 1 MiB and of a 4 KiB answer from a
// stand-in server on 127.0.0.1, through the run_command tool as the user approved it (bare,
// direct) and as it runs unasked (in the sandbox, whose loopback listener the program's proxy
// took over from the sandbox's init), in alternating pairs after warm-up pairs. Timed by curl
// itself (its time_total: connect, request, the whole answer), and the curl process from its
// start to its end as the line's shell times it.
//   bench_sandbox_proxy [pairs] [bytes] [--load N]   (default 200 pairs of 1 MiB, then of 4 KiB;
//                                                     --load: N processes spinning on the
//                                                     processors meanwhile)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/net_env_test_support.hpp"
#include "agent/runner.hpp"
#include "agent/sandbox/contained.hpp"
#include "agent/sandbox/env.hpp"
#include "agent/sandbox/mounts.hpp"
#include "agent/sandbox_proxy.hpp"
#include "agent/tools.hpp"
#include "core/json.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct CurlTimes {
  double request_ms;  // curl's own time_total
  double process_ms;  // the curl process, timed by the line's shell
  double connect_ms;  // curl's time_connect: its connection made (to the origin, or to the proxy)
  double first_ms;    // curl's time_starttransfer: the answer's first byte
};

std::string g_proxy_socket;

// contained: in the sandbox, through the proxy; else bare, direct, or (via_socket)
// bare through the proxy's socket alone, without the sandbox.
CurlTimes curl_once(bool contained, const std::filesystem::path& dir, const std::string& url, std::size_t bytes,
                    bool via_socket = false) {
  agent::ToolExecutionContext ctx;
  ctx.working_dir = dir;
  ctx.contain_commands = contained;
  const std::string how = contained    ? ""
                          : via_socket ? "--unix-socket " + g_proxy_socket + " --request-target " + url + " "
                                       : "--noproxy '*' ";
  const std::string line = std::string("s=$(date +%s%N); curl -sS -o /dev/null -w '%{time_total} %{size_download} %{time_connect} %{time_starttransfer}' ") +
                           how + url + "; e=$(date +%s%N); echo \" $((e - s))\"";
  const agent::ToolResult r = agent::execute_tool("run_command", core::Json::object({{"command", line}}).dump(), ctx);
  char* rest = nullptr;
  const double request = std::strtod(r.output.c_str(), &rest) * 1000.0;
  const double got = std::strtod(rest, &rest);
  const double connect = std::strtod(rest, &rest) * 1000.0;
  const double first = std::strtod(rest, &rest) * 1000.0;
  const double process = std::strtod(rest, nullptr) / 1e6;
  if (!r.success || static_cast<std::size_t>(got) != bytes) {
    std::fprintf(stderr, "curl failed (%s): %s %s\n", contained ? "sandboxed" : "bare", r.output.c_str(),
                 r.error ? r.error->c_str() : "");
    std::exit(1);
  }
  return {request, process, connect, first};
}

void measure(int pairs, std::size_t bytes, const std::filesystem::path& dir) {
  const std::string body(bytes, 'x');
  zv_testing::TestServer origin([&](const std::string&) { return zv_testing::http_reply(200, body, "Connection: close\r\n"); });
  const auto origin_port = agent::testing::use_proxy_loopback_ports({origin.port()});
  const std::string url = origin.url("/");
  std::printf("load before: %s\n", loadavg().c_str());
  for (int i = 0; i < 10; ++i) {
    curl_once(false, dir, url, bytes);
    curl_once(true, dir, url, bytes);
  }
  g_proxy_socket = agent::program_proxy_socket().value_or("").string();
  std::vector<double> bare, proxied, alone, bare_process, proxied_process, ratios;
  std::vector<double> bare_connect, proxied_connect, bare_first_byte, proxied_first_byte;
  for (int i = 0; i < pairs; ++i) {
    // Alternating which goes first, so neither always meets a warm cache.
    const bool proxied_first = i % 2 == 1;
    CurlTimes p{}, b{};
    if (proxied_first) p = curl_once(true, dir, url, bytes);
    b = curl_once(false, dir, url, bytes);
    if (!proxied_first) p = curl_once(true, dir, url, bytes);
    alone.push_back(curl_once(false, dir, url, bytes, true).request_ms);
    bare.push_back(b.request_ms);
    proxied.push_back(p.request_ms);
    bare_process.push_back(b.process_ms);
    proxied_process.push_back(p.process_ms);
    ratios.push_back(p.request_ms / b.request_ms);
    bare_connect.push_back(b.connect_ms);
    proxied_connect.push_back(p.connect_ms);
    bare_first_byte.push_back(b.first_ms);
    proxied_first_byte.push_back(p.first_ms);
  }
  std::printf("%zu bytes, %d pairs\n", bytes, pairs);
  std::printf("curl's request (time_total): bare %.2f ms (p99 %.2f), through the proxy %.2f ms (p99 %.2f): %.2f x the median; "
              "the pairs' ratios: min %.2f, median %.2f, max %.2f\n",
              percentile(bare, 0.5), percentile(bare, 0.99), percentile(proxied, 0.5), percentile(proxied, 0.99),
              percentile(proxied, 0.5) / percentile(bare, 0.5), percentile(ratios, 0.0), percentile(ratios, 0.5),
              percentile(ratios, 1.0));
  std::printf("where it goes (medians): connected bare %.3f / through the proxy %.3f ms, first byte %.3f / %.3f ms\n",
              percentile(bare_connect, 0.5), percentile(proxied_connect, 0.5), percentile(bare_first_byte, 0.5),
              percentile(proxied_first_byte, 0.5));
  std::printf("the proxy alone (bare curl on its socket, no sandbox): %.2f ms (p99 %.2f)\n", percentile(alone, 0.5),
              percentile(alone, 0.99));
  std::printf("the curl process: bare %.2f ms, through the proxy %.2f ms: %.2f x the median\n", percentile(bare_process, 0.5),
              percentile(proxied_process, 0.5), percentile(proxied_process, 0.5) / percentile(bare_process, 0.5));
  std::printf("load after: %s\n", loadavg().c_str());
}

}  // namespace

// N processes that keep a processor each busy until they are killed.
struct Spinners {
  std::vector<pid_t> pids;
  explicit Spinners(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Spinners() {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int load = 0;
  if (auto it = std::find(args.begin(), args.end(), "--load"); it != args.end() && it + 1 != args.end()) {
    load = std::atoi((it + 1)->c_str());
    args.erase(it, it + 2);
  }
  const int pairs = !args.empty() ? std::atoi(args[0].c_str()) : 200;
  std::vector<std::size_t> sizes = {std::size_t{1} << 20, 4096};
  if (args.size() > 1) sizes = {static_cast<std::size_t>(std::atol(args[1].c_str()))};
  zv_testing::TempHome home;
  // The program's data folder, as a running program has it (the proxy watches its settings file there).
  std::filesystem::create_directories(home.data());
  agent::install_sandbox_env({.init = ZELVIK_SANDBOX_INIT_PATH});
  if (auto ok = agent::command_sandbox_available(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    return 1;
  }
  const Spinners spinning(load);
  if (load > 0) std::printf("%d processes spinning meanwhile\n", load);
  for (const std::size_t bytes : sizes) measure(pairs, bytes, home.dir());
  return 0;
}
