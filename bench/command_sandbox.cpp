// What the command sandbox costs per command: `true` through the run_command tool as the user
// approved it (bare) and as it runs unasked (under bubblewrap), alternating, in a temporary home.
//   bench_command_sandbox [runs]   (default 300 of each)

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

double run_once(bool contained, const std::filesystem::path& dir) {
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
  for (int i = 0; i < runs; ++i) {
    bare.push_back(run_once(false, dir));
    sandboxed.push_back(run_once(true, dir));
  }
  const double added = percentile(sandboxed, 0.5) - percentile(bare, 0.5);
  std::printf("bare:      median %.2f ms, p99 %.2f ms\n", percentile(bare, 0.5), percentile(bare, 0.99));
  std::printf("sandboxed: median %.2f ms, p99 %.2f ms\n", percentile(sandboxed, 0.5), percentile(sandboxed, 0.99));
  std::printf("added:     median %.2f ms, p99 %.2f ms (%d runs each)\n", added,
              percentile(sandboxed, 0.99) - percentile(bare, 0.99), runs);
  return 0;
}
