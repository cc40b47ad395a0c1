// grep_files and glob_files against the programs people would otherwise run, on generated trees
// of two shapes and two sizes, with the same result set checked on every tree:
//   wide   folders of 2,000 entries, two levels (5 of them: 10,000 files; 53: 106,000)
//   deep   a source tree, ten files in each folder, four levels below the top
//          (4 x 6 x 6 x 6: 10,360 files; 8 x 12 x 10 x 10: 106,640)
//
//   bench_local_tools glob [wide|deep|all] [10k|106k|all] [runs]
//       glob_files "**/*.ts" (one file in 700 a .ts: every match shown) against
//       fdfind --hidden --no-ignore --glob '*.ts' on the same tree
//   bench_local_tools grep [wide|deep|all] [10k|106k|all] [runs]
//       grep_files (files with matches, max_results 500) of "needle_[a-z]+" over files of 2 KB
//       of source-like text (one in 300 holding the needle) against rg with the tool's arguments
//
// Each run of ours is the tool body as a turn calls it, in this process; each of theirs is the
// program started and its output read to the end, as a caller of it would. The two alternate (the
// one that goes first turns each pair) after a warm-up of each, so both see the same page cache
// and the same machine; the load average is printed before and after every tree.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// One line of source-like text per call, varied so no two files are the same.
std::string source_text(int n, bool needle) {
  std::string text;
  text.reserve(2200);
  for (int i = 0; text.size() < 2000; ++i) {
    text += "  const auto value_" + std::to_string(n + i) + " = compute(input[" + std::to_string(i) +
            "], options.scale, \"label\");  // keeps the order stable\n";
    if (needle && i == 7) text += "  report(needle_timeout, pool);\n";
  }
  return text;
}

struct TreeShape {
  std::string shape;  // wide, deep
  std::string size;   // 10k, 106k
};

// Makes the tree and returns how many files it holds; `fill` writes each file.
template <class Fill>
std::size_t make_tree(const fs::path& root, const TreeShape& t, const Fill& fill) {
  std::size_t n = 0;
  if (t.shape == "wide") {
    const int folders = t.size == "10k" ? 5 : 53;
    for (int a = 0; a < folders; ++a) {
      const fs::path dir = root / ("package_" + std::to_string(a));
      fs::create_directories(dir);
      for (int f = 0; f < 2000; ++f, ++n) fill(dir, "entry_" + std::to_string(f), n);
    }
    return n;
  }
  const bool big = t.size == "106k";
  const int tops = big ? 8 : 4, mids = big ? 12 : 6, lows = big ? 10 : 6, details = big ? 10 : 6;
  auto folder = [&](const fs::path& dir) {
    fs::create_directories(dir);
    for (int f = 0; f < 10; ++f, ++n) fill(dir, "source_file_" + std::to_string(f), n);
  };
  for (int a = 0; a < tops; ++a) {
    const fs::path top = root / ("component" + std::to_string(a));
    folder(top);
    for (int b = 0; b < mids; ++b) {
      const fs::path mid = top / ("module_" + std::to_string(b));
      folder(mid);
      for (int c = 0; c < lows; ++c) {
        const fs::path low = mid / ("part" + std::to_string(c));
        folder(low);
        for (int d = 0; d < details; ++d) folder(low / ("detail_" + std::to_string(d)));
      }
    }
  }
  return n;
}

// The lines of a text, as a set.
std::set<std::string> line_set(std::string_view text) {
  std::set<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// The paths a tool's answer lists (every line but the closing count).
std::set<std::string> tool_paths(const agent::ToolResult& r) {
  std::set<std::string> out = line_set(r.output);
  std::erase_if(out, [](const std::string& l) { return l.front() != '/'; });
  return out;
}

struct Pairs {
  std::vector<double> ours, theirs;
};

// Runs the pairs, the first of each pair turning; false when a result set differs.
bool run_pairs(const std::string& tool, const core::Json& args, const std::vector<std::string>& peer, int runs, Pairs& p) {
  auto ours = [&](std::set<std::string>* paths) {
    const auto t0 = Clock::now();
    const agent::ToolResult r = agent::execute_tool(tool, args.dump(), {});
    const double ms = bench::ms_since(t0);
    if (!r.success) {
      std::fprintf(stderr, "%s failed: %s\n", tool.c_str(), r.error->c_str());
      std::exit(1);
    }
    if (paths) *paths = tool_paths(r);
    return ms;
  };
  auto theirs = [&](std::set<std::string>* paths) {
    const bench::ProgramRun r = bench::run_program(peer, paths != nullptr);
    if (r.ms < 0) {
      std::fprintf(stderr, "%s could not be started (run scripts/setup)\n", peer[0].c_str());
      std::exit(1);
    }
    if (paths) *paths = line_set(r.out);
    return r.ms;
  };
  std::set<std::string> a, b;
  ours(&a);  // warm the page cache, and the result sets
  theirs(&b);
  if (a != b || a.empty()) {
    std::printf("    result sets differ: ours %zu paths, %s %zu\n", a.size(), peer[0].c_str(), b.size());
    return false;
  }
  std::printf("    same result set: %zu paths\n", a.size());
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      p.ours.push_back(ours(nullptr));
      p.theirs.push_back(theirs(nullptr));
    } else {
      p.theirs.push_back(theirs(nullptr));
      p.ours.push_back(ours(nullptr));
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string shape = argc > 2 ? argv[2] : "all";
  const std::string size = argc > 3 ? argv[3] : "all";
  const int runs = argc > 4 ? std::atoi(argv[4]) : 9;
  if ((mode != "glob" && mode != "grep") || (shape != "all" && shape != "wide" && shape != "deep") ||
      (size != "all" && size != "10k" && size != "106k") || runs < 1) {
    std::fprintf(stderr, "usage: bench_local_tools glob|grep [wide|deep|all] [10k|106k|all] [runs]\n");
    return 2;
  }
  zv_testing::TempHome home;
  fs::create_directories(core::settings_dir());
  const fs::path base = home.dir().parent_path() / "trees";
  write_text(core::settings_dir() / "file_roots.toml", "default_allowed_roots = [" + core::json_quote(base.string()) + "]\n");
  bool all_same = true;
  for (const std::string s : {"wide", "deep"}) {
    if (shape != "all" && shape != s) continue;
    for (const std::string z : {"10k", "106k"}) {
      if (size != "all" && size != z) continue;
      const fs::path tree = base / (s + "-" + z);
      std::size_t files = 0;
      if (mode == "glob") {
        files = make_tree(tree, {s, z}, [](const fs::path& dir, const std::string& name, std::size_t n) {
          static const char* kinds[] = {".js", ".json", ".md", ".css", ".map", ".h", ".cc"};
          write_text(dir / (name + (n % 700 == 350 ? ".ts" : kinds[n % 7])), "");
        });
      } else {
        files = make_tree(tree, {s, z}, [](const fs::path& dir, const std::string& name, std::size_t n) {
          write_text(dir / (name + ".cc"), source_text(static_cast<int>(n), n % 300 == 150));
        });
      }
      std::printf("%s, %s tree of %zu files (load %s)\n", mode.c_str(), (s + " " + z).c_str(), files, loadavg().c_str());
      Pairs p;
      bool same = false;
      if (mode == "glob") {
        same = run_pairs("glob_files", core::Json::object({{"pattern", "**/*.ts"}, {"path", tree.string()}}),
                         {"fdfind", "--hidden", "--no-ignore", "--glob", "*.ts", tree.string()}, runs, p);
      } else {
        same = run_pairs("grep_files",
                         core::Json::object({{"pattern", "needle_[a-z]+"}, {"path", tree.string()}, {"max_results", 500}}),
                         {"rg", "--no-heading", "--color=never", "--files-with-matches", "--max-filesize=1M", "--",
                          "needle_[a-z]+", tree.string()},
                         runs, p);
      }
      all_same = all_same && same;
      if (same) {
        const double a = median(p.ours), b = median(p.theirs);
        std::printf("    ours median %.1f ms (min %.1f), %s median %.1f ms (min %.1f): %.2f x, %d pairs; load after %s\n", a,
                    *std::min_element(p.ours.begin(), p.ours.end()), mode == "glob" ? "fdfind" : "rg", b,
                    *std::min_element(p.theirs.begin(), p.theirs.end()), b > 0 ? a / b : 0, runs, loadavg().c_str());
      }
      fs::remove_all(tree);
    }
  }
  return all_same ? 0 : 1;
}
