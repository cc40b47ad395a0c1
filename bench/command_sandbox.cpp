// What the command sandbox costs per command: `true` through the run_command tool as the user
// approved it (bare) and as it runs unasked (under bubblewrap), alternating, in a temporary home.
//   bench_command_sandbox [runs]   (default 300 of each)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/runner.hpp"
#include "agent/tools.hpp"
#include "core/json.hpp"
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

double run_once(bool contained, const std::filesystem::path& dir, double* cpu = nullptr) {
  const double cpu_before = children_cpu_ms();
  agent::ToolExecutionContext ctx;
  ctx.working_dir = dir;
  ctx.contain_commands = contained;
  const auto t0 = Clock::now();
  const agent::ToolResult r = agent::execute_tool("run_command", R"({"command":"true"})", ctx);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r.success) {
    std::fprintf(stderr, "run_command failed: %s\n", r.error ? r.error->c_str() : "?");
    std::exit(1);
  }
  if (cpu) *cpu += children_cpu_ms() - cpu_before;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  zv_testing::TempHome home;
  if (auto ok = agent::command_sandbox_available(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    return 1;
  }
  const auto dir = home.dir();
  for (int i = 0; i < 10; ++i) {
    run_once(false, dir);
    run_once(true, dir);
  }
  std::vector<double> bare, sandboxed;
  double bare_cpu = 0, sandboxed_cpu = 0;
  for (int i = 0; i < runs; ++i) {
    bare.push_back(run_once(false, dir, &bare_cpu));
    sandboxed.push_back(run_once(true, dir, &sandboxed_cpu));
  }
  const double added = percentile(sandboxed, 0.5) - percentile(bare, 0.5);
  std::printf("bare:      median %.2f ms, p99 %.2f ms\n", percentile(bare, 0.5), percentile(bare, 0.99));
  std::printf("sandboxed: median %.2f ms, p99 %.2f ms\n", percentile(sandboxed, 0.5), percentile(sandboxed, 0.99));
  std::printf("added:     median %.2f ms, p99 %.2f ms (%d runs each)\n", added,
              percentile(sandboxed, 0.99) - percentile(bare, 0.99), runs);
  std::printf("children's CPU per command: bare %.2f ms, sandboxed %.2f ms\n", bare_cpu / runs, sandboxed_cpu / runs);
  return 0;
}
