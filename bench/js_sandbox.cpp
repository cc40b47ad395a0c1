// JavaScript sandbox: a trivial run end to end (request to the warm worker, fresh global, strict
// evaluation, reply) and the worker's resident memory over many runs.
//   bench_js_sandbox [runs]    (default 1000)
//   bench_js_sandbox hot       a hot numeric loop (1e8-step sum) in the worker beside the same
//                              script under node, five runs each, medians

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "js_worker/env.hpp"
#include "js_worker/js_sandbox.hpp"

namespace {

long resident_kib(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

long worker_rss() {
  const auto pids = js_worker::idle_js_worker_pids();
  return pids.empty() ? -1 : resident_kib(pids.front());
}

// The same sum written at the top level and inside a function (engines keep globals and locals
// apart). Each script times its own loop, so neither side counts its start or the transport.
constexpr const char* kHotLoops[] = {
    "const t = Date.now(); let s = 0; for (let i = 0; i < 1e8; i++) s += i; console.log(Date.now() - t);",
    "const t = Date.now(); (() => { let s = 0; for (let i = 0; i < 1e8; i++) s += i; })(); console.log(Date.now() - t);",
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The first line a command prints, as a number; -1 when it fails.
double first_number_of(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[64] = {0};
  if (!std::fgets(line, sizeof line, p)) line[0] = 0;
  return pclose(p) == 0 ? std::atof(line) : -1;
}

// Beside node, the engine's own shell (js102, same SpiderMonkey as the worker) shows what the
// engine gives with its compilers at their defaults.
int hot_loop() {
  js_worker::run_javascript_sandbox("1+1", 5);  // the worker is warm, as in a session
  for (const char* code : kHotLoops) {
    std::vector<double> ours, node, shell;
    for (int i = 0; i < 5; ++i) {
      const auto r = js_worker::run_javascript_sandbox(code, 60);
      if (r.exit_code != 0) return 1;
      ours.push_back(std::atof(r.stdout_text.c_str()));
      node.push_back(first_number_of(std::string("node -e '") + code + "'"));
      shell.push_back(first_number_of(std::string("js102 -e 'const console = {log: print}; ") + code + "'"));
    }
    std::printf("%s\n  sandbox median %.0f ms, node %.0f ms (ratio %.2f), js102 shell %.0f ms (ratio %.2f)\n", code,
                median_of(ours), median_of(node), median_of(ours) / std::max(1.0, median_of(node)), median_of(shell),
                median_of(ours) / std::max(1.0, median_of(shell)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  js_worker::install_js_worker_env({.program = ZELVIK_JS_WORKER_PATH});
  if (argc > 1 && std::strcmp(argv[1], "hot") == 0) return hot_loop();
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  using Clock = std::chrono::steady_clock;

  auto t0 = Clock::now();
  if (js_worker::run_javascript_sandbox("1+1", 5).stdout_text != "2") return 1;
  const double cold = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  for (int i = 0; i < 20; ++i) js_worker::run_javascript_sandbox("1+1", 5);
  const long rss_start = worker_rss();

  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  long rss_half = 0;
  for (int i = 0; i < runs; ++i) {
    // Something a little more than 1+1, so the heap sees objects and strings each run.
    t0 = Clock::now();
    const auto r = js_worker::run_javascript_sandbox("const o = {n: 1, s: 'x'.repeat(64)}; console.log(JSON.stringify(o)); o.n + 1", 5);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.exit_code != 0) return 1;
    if (i == runs / 2) rss_half = worker_rss();
  }
  const long rss_end = worker_rss();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf("cold first run %.1f ms\n", cold);
  std::printf("warm trivial run over %d: median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", runs, at(0.5), at(0.9),
              at(0.99), ms.back());
  std::printf("worker RSS: %ld KiB after warm-up, %ld KiB at half, %ld KiB after %d runs\n", rss_start, rss_half, rss_end,
              runs);
  return 0;
}
