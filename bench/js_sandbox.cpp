// JavaScript sandbox: a trivial run end to end (request to the warm worker, fresh global, strict
// evaluation, reply) and the worker's resident memory over many runs.
//   bench_js_sandbox [runs]    (default 1000)
//   bench_js_sandbox hot       a hot numeric loop (1e8-step sum) in the worker beside the same
//                              script under node, five runs each, medians
//   bench_js_sandbox e2e [pairs=9] [WORKER]
//                              the agent's execute_code end to end (the tool's call to its
//                              result, the worker warm) beside `node -e` of the same script
//                              (spawn to exit), in alternating pairs, on a numeric loop (at the
//                              top level and in a function), string building and a JSON round
//                              trip; each side's printed result checked equal; the ratio's
//                              min / median / max and the load; WORKER: another build's
//                              zelvik-js-worker in place of this one's

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "agent/code_tool.hpp"
#include "core/json.hpp"
#include "js_worker/env.hpp"
#include "js_worker/js_sandbox.hpp"

extern char** environ;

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

// The loops an agent's script runs, each printing what it computed.
struct Loop {
  const char* name;
  const char* code;
};
constexpr Loop kLoops[] = {
    {"numeric loop, top level", "let s = 0; for (let i = 0; i < 1e8; i++) s += i; console.log(s);"},
    {"numeric loop in a function", "console.log((() => { let s = 0; for (let i = 0; i < 1e8; i++) s += i; return s; })());"},
    // Five strings of 300,000 pieces: one of a million pieces takes nearly all of the engine's
    // 64 MiB heap (its concatenations are kept as trees of pieces) and fails in a worker's later runs.
    {"string building",
     "let t = 0; for (let k = 0; k < 5; k++) { let s = ''; for (let i = 0; i < 3e5; i++) s += 'item ' + i + ','; t += s.length; }"
     " console.log(t);"},
    // 30,000 records ten times: the engine's heap holds a copy or two of them within its 64 MiB.
    {"JSON round trip",
     "const a = []; for (let i = 0; i < 3e4; i++) a.push({id: i, name: 'n' + i, tags: ['a', 'b'], v: i * 0.5});"
     " let back = a; for (let k = 0; k < 10; k++) back = JSON.parse(JSON.stringify(back));"
     " console.log(back.length, back[29999].name, back[4].v);"},
};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The tool's call as a turn makes it; its stdout ("" when it failed).
std::string execute_code(const char* code, double& ms) {
  const std::string args = core::Json::object({{"language", "javascript"}, {"code", code}}).dump();
  const auto t0 = Clock::now();
  const agent::ToolResult r = agent::execute_code_with_setting(args, 60);
  ms = ms_since(t0);
  if (!r.success) {
    std::fprintf(stderr, "execute_code failed: %s\n", r.error ? r.error->c_str() : r.output.c_str());
    return "";
  }
  auto out = core::parse_json(r.output);
  const core::Json* text = out ? out->find("stdout") : nullptr;
  return text && text->is_string() ? text->as_string() : "";
}

// `node -e code` from its spawn to its exit; its output without the final newline.
std::string node_run(const char* code, double& ms) {
  int out[2];
  if (::pipe(out) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>("-e"), const_cast<char*>(code), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "node", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  ms = ms_since(t0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The loop's own time as the engine that runs it measures it (Date.now around the script, inside
// the worker and inside node): what the code runner cannot go under with this engine whatever
// its transport, beside node's whole run. The script's own output comes first; the time is the
// last line.
std::string timed(const char* code) {
  return std::string("const zvBenchT0 = Date.now(); ") + code + " console.log(Date.now() - zvBenchT0);";
}

double last_number(const std::string& out) {
  const auto nl = out.rfind('\n');
  return std::atof(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
}

int end_to_end(int pairs) {
  double cold = 0;
  if (execute_code("console.log(1)", cold) != "1") return 1;
  std::printf("execute_code's first call (the worker started): %.1f ms\n", cold);
  for (const Loop& loop : kLoops) {
    std::printf("== %s: %s\n   load before %s\n", loop.name, loop.code, load_average().c_str());
    std::vector<double> ours, node, ratios, engine_ours, engine_node, floor_ratios;
    std::string expected;
    const std::string with_time = timed(loop.code);
    for (int i = 0; i < pairs + 1; ++i) {  // the first pair warms both sides and is not counted
      double a = 0, b = 0;
      std::string got_ours, got_node;
      if (i % 2 == 0) {
        got_ours = execute_code(loop.code, a);
        got_node = node_run(loop.code, b);
      } else {
        got_node = node_run(loop.code, b);
        got_ours = execute_code(loop.code, a);
      }
      if (got_ours.empty() || got_ours != got_node) {
        std::fprintf(stderr, "the results differ: execute_code %s, node %s\n", got_ours.c_str(), got_node.c_str());
        return 1;
      }
      expected = got_ours;
      // The same script timing itself, in the worker and in node, in the same pair.
      double ignored = 0;
      const double inner_ours = last_number(execute_code(with_time.c_str(), ignored));
      const double inner_node = last_number(node_run(with_time.c_str(), ignored));
      if (i == 0) continue;
      ours.push_back(a);
      node.push_back(b);
      ratios.push_back(a / b);
      engine_ours.push_back(inner_ours);
      engine_node.push_back(inner_node);
      floor_ratios.push_back(inner_ours / b);
    }
    std::printf("   result %s; execute_code median %.1f ms (min %.1f), node median %.1f ms (min %.1f)\n", expected.c_str(),
                median_of(ours), *std::min_element(ours.begin(), ours.end()), median_of(node),
                *std::min_element(node.begin(), node.end()));
    std::printf("   execute_code / node over %d pairs: min %.2f, median %.2f, max %.2f; load after %s\n", pairs,
                *std::min_element(ratios.begin(), ratios.end()), median_of(ratios),
                *std::max_element(ratios.begin(), ratios.end()), load_average().c_str());
    std::printf("   the loop's own time (Date.now around it): in the worker median %.0f ms, in node %.0f ms; the "
                "worker's own time / node's whole run (the floor): min %.2f, median %.2f, max %.2f\n",
                median_of(engine_ours), median_of(engine_node), *std::min_element(floor_ratios.begin(), floor_ratios.end()),
                median_of(floor_ratios), *std::max_element(floor_ratios.begin(), floor_ratios.end()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  js_worker::install_js_worker_env({.program = ZELVIK_JS_WORKER_PATH});
  if (argc > 1 && std::strcmp(argv[1], "hot") == 0) return hot_loop();
  if (argc > 1 && std::strcmp(argv[1], "e2e") == 0) {
    // Another build's worker (the one before a change) in place of this build's.
    if (argc > 3) js_worker::install_js_worker_env({.program = argv[3]});
    return end_to_end(argc > 2 ? std::max(1, std::atoi(argv[2])) : 9);
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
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
