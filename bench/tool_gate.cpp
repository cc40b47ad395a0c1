// A file tool round as a turn makes it, without the model: the approval gate's judgement of a
// `read_file` and a `write_file` call (the user's picture of places, the rules of code that runs
// later, the class of the home's configuration) and each call's body, in a temporary home with 0,
// 1,000 and 2,000 links in ~/.config into a dotfiles folder of the root (stow's layout), against
// the floor of the same read and write done directly, in alternating pairs after a warm-up. The
// links' targets lie side by side in one folder of the root, so the root's own folders stay as many.
//
//   bench_tool_gate [rounds]   (default 400 per count)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/fs_read_tools.hpp"
#include "agent/fs_write_tools.hpp"
#include "agent/tool_gate.hpp"
#include "agent/tool.hpp"
#include "agent/tools.hpp"
#include "core/json.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/sandbox.hpp"
#include "settings/config.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

template <class F>
double ms_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a;
  in >> a;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 400;
  zv_testing::TempHome home{{file_manager::forget_runtime_roots_of_run}};
  const fs::path root = home.dir().parent_path() / "code";
  const fs::path dot = root / "dotfiles";
  fs::create_directories(root);
  zv_testing::rewrite_file(file_manager::file_roots_path(), "default_allowed_roots = [\"" + root.string() + "\"]\n");
  zv_testing::write_file(root / "src" / "main.c", "int main(void) { return 0; }\n");
  const settings::GeneralConfig general;
  const agent::TurnKey turn{"bench-gate", 1};
  const agent::GateContext in{.approval_mode = "auto_all", .general = general, .turn = turn, .working_dir = root};
  const std::string read_args = core::Json::object({{"path", (root / "src" / "main.c").string()}}).dump();
  const std::string write_args = core::Json::object({{"path", (root / "src" / "out.txt").string()}, {"content", "round\n"}}).dump();
  const agent::Tool* read_row = agent::find_tool("read_file");
  const agent::Tool* write_row = agent::find_tool("write_file");

  int links = 0;
  for (const int want : {0, 1000, 2000}) {
    for (; links < want; ++links) {
      const std::string n = std::to_string(links);
      // The targets side by side in one folder of the root: the roots' own walk (git_dirs.hpp),
      // which a write in the root makes again, costs by the root's folders, not by the links.
      zv_testing::write_file(dot / ("app" + n + ".conf"), "x\n");
      fs::create_directories(home.dir() / ".config" / ("app" + n));
      fs::create_symlink(dot / ("app" + n + ".conf"), home.dir() / ".config" / ("app" + n) / "config");
    }
    const double first = ms_of([&] { (void)sandbox::user_places(home.dir(), std::chrono::milliseconds(60000)); });
    const auto round = [&] {
      agent::ToolExecutionContext ctx;
      ctx.working_dir = root;
      const agent::ToolVerdict r = agent::judge_tool_call({"read_file", read_args, read_row}, in);
      ctx.judged = r.judged;
      const agent::ToolResult read = agent::read_file_tool(core::parse_json(read_args).value(), ctx);
      const agent::ToolVerdict w = agent::judge_tool_call({"write_file", write_args, write_row}, in);
      ctx.judged = w.judged;
      const agent::ToolResult wrote = agent::write_file_tool(core::parse_json(write_args).value(), ctx);
      if (r.asks() || w.asks() || !read.success || !wrote.success) {
        std::fprintf(stderr, "a round asked or failed: %s %s\n", read.error.value_or("").c_str(), wrote.error.value_or("").c_str());
        std::exit(1);
      }
    };
    const auto floor = [&] {
      std::ifstream f(root / "src" / "main.c");
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::ofstream o(root / "src" / "out.txt", std::ios::trunc);
      o << "round\n";
    };
    for (int i = 0; i < 20; ++i) round(), floor();
    std::vector<double> ours, bare;
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) {
        ours.push_back(ms_of(round));
        bare.push_back(ms_of(floor));
      } else {
        bare.push_back(ms_of(floor));
        ours.push_back(ms_of(round));
      }
    }
    std::printf("%d links in ~/.config: the picture first %.1f ms; a tool round (read_file and write_file, judged and run) "
                "median %.3f ms, p99 %.3f ms; the direct read and write median %.3f ms (%d pairs, load %s)\n",
                want, first, percentile(ours, 0.5), percentile(ours, 0.99), percentile(bare, 0.5), rounds, load().c_str());
  }
  return 0;
}
