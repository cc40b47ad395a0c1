// grep_files and glob_files against the programs people would otherwise run, side by side on
// one generated tree:
//   bench_local_tools grep [runs]   a 200 MB tree of text files; grep_files vs rg with its arguments
//   bench_local_tools glob [runs]   100,000 files in 1,000 folders; glob_files "**/*.ts" vs fdfind
//   bench_local_tools deep [runs]   97,040 files in 9,704 nested folders, shaped like a source tree;
//                                   glob_files "**/*.tcc" (40 matches) vs fdfind
// Runs alternate between the two so both see the same page cache and the same machine load.


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/tools.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "testing/temp_home.hpp"
#include "measure.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs argv with its output read to the end (as a caller of the program would), in ms; rg's exit
// code 1 (nothing found) is a run like any other.
double time_program(const std::vector<std::string>& argv, std::size_t* out_bytes) {
  const bench::ProgramRun r = bench::run_program(argv, false);
  if (out_bytes) *out_bytes = r.bytes;
  return r.ms;
}

double time_tool(const std::string& name, const core::Json& args, agent::ToolResult* result) {
  const auto t0 = Clock::now();
  *result = agent::execute_tool(name, args.dump(), {});
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// 2,000 files of ~100 KB: log-like lines, one in 500 of them holding the needle.
void make_grep_tree(const fs::path& root) {
  std::string line_plain = "2026-12-16 04:00:00 INFO worker 17 processed batch with 512 records in 38 ms status ok\n";
  std::string line_hit = "2026-12-16 04:00:01 WARN worker 17 saw needle_timeout on upstream connection pool\n";
  for (int d = 0; d < 40; ++d) {
    const fs::path dir = root / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f) {
      std::string text;
      text.reserve(110000);
      for (int i = 0; text.size() < 100000; ++i) text += (i % 500 == 250 && (f % 3 == 0)) ? line_hit : line_plain;
      write_text(dir / ("f" + std::to_string(f) + ".log"), text);
    }
  }
}

// 1,000 folders of 100 files each; 300 of the files are .ts, the rest other kinds.
void make_glob_tree(const fs::path& root) {
  const char* kinds[] = {".js", ".json", ".md", ".css", ".map"};
  int n = 0;
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 100; ++b) {
      const fs::path dir = root / ("pkg" + std::to_string(a)) / ("mod" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f, ++n) {
        const std::string ext = (n % 333 == 7) ? ".ts" : kinds[n % 5];
        write_text(dir / ("file" + std::to_string(f) + ext), "");
      }
    }
}

// A source tree: 8 top folders of 12 of 10 of 9, ten files in each of the 9,704 folders (97,040),
// one in 2,426 of them a .tcc; names of the lengths headers and sources have.
void make_deep_tree(const fs::path& root) {
  const char* kinds[] = {".h", ".cc", ".hpp", ".txt", ".cmake", ".py", ".o", ".json"};
  int n = 0;
  auto fill = [&](const fs::path& dir) {
    fs::create_directories(dir);
    for (int f = 0; f < 10; ++f, ++n) {
      const std::string ext = (n % 2426 == 1213) ? ".tcc" : kinds[n % 8];
      write_text(dir / ("source_file_" + std::to_string(f) + ext), "");
    }
  };
  for (int a = 0; a < 8; ++a) {
    const fs::path top = root / ("component" + std::to_string(a));
    fill(top);
    for (int b = 0; b < 12; ++b) {
      const fs::path mid = top / ("module_" + std::to_string(b));
      fill(mid);
      for (int c = 0; c < 10; ++c) {
        const fs::path low = mid / ("part" + std::to_string(c));
        fill(low);
        for (int d = 0; d < 9; ++d) fill(low / ("detail_" + std::to_string(d)));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "grep";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  zv_testing::TempHome home;
  const fs::path tree = home.dir().parent_path() / "tree";
  fs::create_directories(tree);
  fs::create_directories(core::settings_dir());
  write_text(core::settings_dir() / "file_roots.toml", "default_allowed_roots = [" + core::json_quote(tree.string()) + "]\n");

  std::vector<double> ours, theirs;
  if (mode == "grep") {
    make_grep_tree(tree);
    const core::Json args = core::Json::object({{"pattern", "needle_[a-z]+"}, {"path", tree.string()}, {"max_results", 500}});
    const std::vector<std::string> rg = {"rg", "--no-heading", "--color=never", "--files-with-matches", "--max-filesize=1M",
                                         "--", "needle_[a-z]+", tree.string()};
    agent::ToolResult r;
    std::size_t bytes = 0;
    time_tool("grep_files", args, &r);  // warm the page cache
    time_program(rg, &bytes);
    for (int i = 0; i < runs; ++i) {
      ours.push_back(time_tool("grep_files", args, &r));
      theirs.push_back(time_program(rg, &bytes));
    }
    std::printf("grep_files: %s\n", r.success ? r.output.substr(r.output.rfind('\n') + 1).c_str() : r.error->c_str());
    std::printf("rg output: %zu bytes\n", bytes);
  } else if (mode == "glob" || mode == "deep") {
    const bool deep = mode == "deep";
    if (deep) make_deep_tree(tree);
    else make_glob_tree(tree);
    const std::string ext = deep ? "*.tcc" : "*.ts";
    const core::Json args = core::Json::object({{"pattern", "**/" + ext}, {"path", tree.string()}});
    const std::vector<std::string> fd = {"fdfind", "--hidden", "--no-ignore", "--glob", ext, tree.string()};
    agent::ToolResult r;
    std::size_t bytes = 0;
    time_tool("glob_files", args, &r);
    time_program(fd, &bytes);
    for (int i = 0; i < runs; ++i) {
      ours.push_back(time_tool("glob_files", args, &r));
      theirs.push_back(time_program(fd, &bytes));
    }
    std::printf("glob_files: %s\n", r.success ? r.output.substr(r.output.rfind('\n') + 1).c_str() : r.error->c_str());
    std::printf("fdfind output: %zu bytes\n", bytes);
  } else {
    std::fprintf(stderr, "usage: bench_local_tools grep|glob|deep [runs]\n");
    return 2;
  }
  const double a = median(ours), b = median(theirs);
  std::string load;
  if (std::ifstream in("/proc/loadavg"); in) std::getline(in, load);
  std::printf("%s: ours median %.1f ms, theirs median %.1f ms, ratio %.2f (%d runs); load average %s\n", mode.c_str(), a, b,
              b > 0 ? a / b : 0, runs, load.c_str());
  return 0;
}
