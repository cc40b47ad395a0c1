// What the command sandbox costs per command: `true` through the run_command tool as the user
// approved it (bare) and as it runs unasked (bubblewrap with its namespaces, mounts and bounds,
// the sandbox's init with the bridge to the program's proxy, the system-call filter, the cgroups
// where they can be made), in alternating pairs in a temporary home, once with the sandbox made
// at the line and once with it made ready ahead (after the line before, outside the timed line:
// the plan made at the line's start, the line handed over and run), in alternating blocks; the
// plan a line makes at its start; the same with a root of 20 repositories among 5,000 folders
// (the walk and the mounts that hold git directories, which the sandbox's init makes, with the
// program's own part of it: the walk, first and kept, and the rule's holds); the user's list of
// secrets and configuration in a desktop-like home (30,000 folders below ~/.local/share, 40
// links), made first and kept, and the plan with it; then `npm install`
// of a local tarball and `pip install` of a local wheel into a venv, bare and contained,
// alternating; bubblewrap alone around `/bin/true` beside bare `true`, the floor under a sandbox
// made at the line. Then one
// HTTP request by `curl` to a stand-in server on 127.0.0.1: bare and direct, and inside the
// sandbox through the bridge and the proxy, timed by curl itself (its time_total), alternating.
// The load average is printed beside the figures, and the children's CPU per command (for a
// sandbox made ahead, its making counts to the line that runs on it). A pair whose sandbox made
// ahead was not its line's after all (another program mounted or unmounted meanwhile, or the
// pair's bare line changed what the plan holds) is left out and counted.
//   bench_command_sandbox [runs]   (default 300 pairs of `true` each way; runs / 20 of the installs)

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/runner.hpp"
#include "agent/tools.hpp"
#include "core/json.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/env.hpp"
#include "sandbox/env_test_support.hpp"
#include "sandbox/live.hpp"
#include "sandbox/mounts.hpp"
#include "sandbox/proxy.hpp"
#include "sandbox/ready.hpp"
#include "sandbox/runs_later.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/user_places.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU time (user and system) of the children reaped so far, in ms: the sandbox's own work,
// whatever the machine's load does to the wall clock.
double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

agent::ToolResult run_line(bool contained, const fs::path& dir, const std::string& line) {
  agent::ToolExecutionContext ctx;
  ctx.working_dir = dir;
  ctx.contain_commands = contained;
  return agent::execute_tool("run_command", core::Json::object({{"command", line}, {"timeout_ms", 300000}}).dump(), ctx);
}

double timed(bool contained, const fs::path& dir, const std::string& line, double* cpu = nullptr) {
  const double cpu_before = children_cpu_ms();
  const auto t0 = Clock::now();
  const agent::ToolResult r = run_line(contained, dir, line);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r.success) {
    std::fprintf(stderr, "%s failed (%s): %s\n", line.c_str(), contained ? "contained" : "bare", r.output.c_str());
    std::exit(1);
  }
  // The sandbox's teardown runs after its result, off the line's way; waited for here, outside
  // the time, so that its CPU counts to the contained line and it never overlaps the next run.
  // So is the making of the next line's sandbox, where sandboxes are made ahead: its bubblewrap
  // is reaped (and its CPU counted) with the line that runs on it.
  if (contained) {
    sandbox::wait_for_ended_sandboxes(std::chrono::seconds(5));
    sandbox::wait_for_ready_sandbox(std::chrono::seconds(5));
  }
  if (cpu) *cpu += children_cpu_ms() - cpu_before;
  return ms;
}

// Where the sandbox of a contained line is made: at the line, or ahead of it (after the line
// before, or here for the first of a series), outside the timed line.
enum class Made { at_the_line, ahead };

void sandboxes_made(Made made, const fs::path& dir) {
  sandbox::SandboxEnv env = *sandbox::sandbox_env();
  env.ready_idle = made == Made::ahead ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(0);
  sandbox::install_sandbox_env(env);
  sandbox::end_ready_sandboxes_in(nullptr);
  if (made == Made::ahead) {
    sandbox::make_sandbox_ready(dir, dir);
    sandbox::wait_for_ready_sandbox(std::chrono::seconds(5));
  }
}

struct Pairs {
  std::vector<double> bare, contained;
  double bare_cpu = 0, contained_cpu = 0;
  // Pairs left out where a sandbox made ahead was not the line's: the host's mount table
  // changed while it waited (another program mounting or unmounting), or the bare line of the
  // pair changed what the plan holds, so the line had one made at it, as it should.
  int left_out = 0;
  void add(const Pairs& o) {
    bare.insert(bare.end(), o.bare.begin(), o.bare.end());
    contained.insert(contained.end(), o.contained.begin(), o.contained.end());
    bare_cpu += o.bare_cpu;
    contained_cpu += o.contained_cpu;
    left_out += o.left_out;
  }
};

// `runs` pairs, the order turned every pair; `line(i)` the line of pair i.
template <typename Line>
Pairs pairs(int runs, const fs::path& dir, Line line, Made made = Made::at_the_line) {
  sandboxes_made(made, dir);
  Pairs p;
  for (int i = 0; i < runs; ++i) {
    const bool contained_first = i % 2 == 1;
    double ms[2] = {0, 0}, cpu[2] = {0, 0};  // bare, contained
    bool on_ready = false;
    for (int k = 0; k < 2; ++k) {
      const bool contained = (k == 0) == contained_first;
      const std::size_t before = sandbox::lines_run_on_ready_sandboxes();
      ms[contained] = timed(contained, dir, line(i, contained), &cpu[contained]);
      if (contained) on_ready = sandbox::lines_run_on_ready_sandboxes() > before;
    }
    if (on_ready != (made == Made::ahead)) {
      if (made == Made::at_the_line) {
        std::fprintf(stderr, "a line ran on a sandbox made ahead where none should wait\n");
        std::exit(1);
      }
      ++p.left_out;
      continue;
    }
    p.bare.push_back(ms[0]);
    p.contained.push_back(ms[1]);
    p.bare_cpu += cpu[0];
    p.contained_cpu += cpu[1];
  }
  // None at all: sandboxes made ahead are not working, and the figures would be the other kind's.
  if (made == Made::ahead && runs >= 5 && p.left_out == runs) {
    std::fprintf(stderr, "none of %d contained lines found a sandbox made ahead for it\n", runs);
    std::exit(1);
  }
  return p;
}

// Sandboxes made at the line and made ahead, in alternating blocks of a tenth of the runs each.
template <typename Line>
std::pair<Pairs, Pairs> both_ways(int runs, const fs::path& dir, Line line) {
  std::pair<Pairs, Pairs> out;
  const int block = std::max(1, runs / 10);
  for (int done = 0; done < runs; done += block) {
    out.first.add(pairs(block, dir, line, Made::at_the_line));
    out.second.add(pairs(block, dir, line, Made::ahead));
  }
  return out;
}

void show(const char* what, const Pairs& p, bool added) {
  std::printf("%s: bare median %.2f ms, p99 %.2f ms; contained median %.2f ms, p99 %.2f ms", what, percentile(p.bare, 0.5),
              percentile(p.bare, 0.99), percentile(p.contained, 0.5), percentile(p.contained, 0.99));
  if (added)
    std::printf("; added median %.2f ms, p99 %.2f ms", percentile(p.contained, 0.5) - percentile(p.bare, 0.5),
                percentile(p.contained, 0.99) - percentile(p.bare, 0.99));
  else
    std::printf("; %.2f x the median", percentile(p.contained, 0.5) / percentile(p.bare, 0.5));
  std::printf(" (%zu pairs; children's CPU per command: bare %.2f ms, contained %.2f ms; load %s)\n", p.bare.size(),
              p.bare_cpu / static_cast<double>(p.bare.size()), p.contained_cpu / static_cast<double>(p.contained.size()),
              load().c_str());
  if (p.left_out > 0) std::printf("  (%d pairs left out: their sandbox made ahead was not their line's any more)\n", p.left_out);
}

struct CurlTimes {
  double request_ms;  // curl's own time_total: connect, request, response
  double process_ms;  // the curl process from its start to its end, timed by the line's shell
};

CurlTimes curl_once(bool contained, const fs::path& dir, const std::string& url) {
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

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// bubblewrap alone: the sandbox's namespaces and its fixed mounts around `/bin/true` as pid 1,
// spawned and waited for here (its exit included, which the contained line does not wait for).
// What is left between it and the contained line is ours: the cgroups, the plan, the init (its
// filter, the bridge, the watches) and the shell.
double bwrap_alone_once() {
  static const char* const argv[] = {"/usr/bin/bwrap", "--unshare-user-try", "--unshare-pid", "--unshare-net",
                                     "--new-session", "--die-with-parent", "--cap-drop", "ALL", "--unshare-ipc",
                                     "--as-pid-1", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                     "--tmpfs", "/tmp", "--tmpfs", "/dev/shm", "--remount-ro", "/dev", "--tmpfs",
                                     "/run", "--", "/bin/true", nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::fprintf(stderr, "bwrap did not start\n");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bwrap alone failed (%d)\n", status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  zv_testing::TempHome home;
  sandbox::install_sandbox_env({.init = ZELVIK_SANDBOX_INIT_PATH});
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  if (auto ok = sandbox::command_sandbox_available(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    return 1;
  }
  const fs::path dir = home.dir();
  const auto truth = [](int, bool) { return std::string("true"); };
  const auto ms_of = [](auto&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  // The plan a contained line makes at its start in the program, whichever way its sandbox is
  // made (the walk kept, the rule's holds, the binds opened, the floors): for a sandbox made
  // ahead, what the line's wait is besides handing the line over and running it.
  const auto plan_ms = [&] {
    std::vector<double> t;
    const sandbox::SandboxBounds bounds = sandbox::sandbox_bounds();
    for (int i = 0; i < 50; ++i) t.push_back(ms_of([&] { (void)sandbox::plan_command_sandbox(dir, dir, bounds, core::kFirstExtraFd); }));
    return percentile(t, 0.5);
  };
  std::printf("load at the start %s\n", load().c_str());
  pairs(10, dir, truth);  // warm-up
  pairs(10, dir, truth, Made::ahead);
  {
    const auto [at, ahead] = both_ways(runs, dir, truth);
    show("true, its sandbox made at the line", at, true);
    show("true, its sandbox made ready ahead", ahead, true);
    std::printf("  the plan at the line's start: median %.2f ms\n", plan_ms());
  }
  {
    std::vector<double> bare, alone;
    double alone_cpu = 0;
    const auto once = [&] {
      const double before = children_cpu_ms();
      alone.push_back(bwrap_alone_once());
      alone_cpu += children_cpu_ms() - before;
    };
    for (int i = 0; i < runs; ++i) {
      if (i % 2) once();
      bare.push_back(timed(false, dir, "true"));
      if (i % 2 == 0) once();
    }
    std::printf("bubblewrap alone, to its exit: median %.2f ms, p99 %.2f ms; over bare true: median %.2f ms, p99 %.2f ms "
                "(%d runs; its CPU %.2f ms; load %s)\n",
                percentile(alone, 0.5), percentile(alone, 0.99), percentile(alone, 0.5) - percentile(bare, 0.5),
                percentile(alone, 0.99) - percentile(bare, 0.99), runs, alone_cpu / runs, load().c_str());
  }

  // A root of 20 repositories among 5,000 folders: the walk and the mounts of every line.
  const fs::path code = home.dir().parent_path() / "code";
  for (int i = 0; i < 250; ++i)
    for (int j = 0; j < 20; ++j) fs::create_directories(code / ("p" + std::to_string(i)) / ("d" + std::to_string(j)));
  for (int i = 0; i < 20; ++i)
    if (sh("git init -q " + (code / ("p" + std::to_string(i))).string()) != 0) return 1;
  zv_testing::rewrite_file(file_manager::file_roots_path(), "default_allowed_roots = [\"" + code.string() + "\"]\n");
  pairs(5, dir, truth);
  pairs(5, dir, truth, Made::ahead);
  {
    const auto [at, ahead] = both_ways(std::max(10, runs / 3), dir, truth);
    show("true with 20 repositories in 5,000 folders of a root, its sandbox made at the line", at, true);
    show("true with 20 repositories in 5,000 folders of a root, its sandbox made ready ahead", ahead, true);
    std::printf("  the plan at the line's start: median %.2f ms\n", plan_ms());
  }
  {
    // Where that time goes in the program: the walk (the first of a root, then one kept while
    // nothing in the root changed) and what the rule holds in it; the rest is the sandbox's init
    // making those mounts (and watching the git directories).
    const std::vector<fs::path> roots = sandbox::effectively_writable_roots(dir);
    std::vector<double> kept, holds;
    sandbox::RepositoryScan scan;
    for (int i = 0; i < 50; ++i) kept.push_back(ms_of([&] { scan = sandbox::scan_repositories(roots); }));
    sandbox::LaterCodeHolds held;
    for (int i = 0; i < 50; ++i)
      holds.push_back(ms_of([&] {
        held = sandbox::hold_later_code(scan, roots, sandbox::user_config_list(*sandbox::user_places(home.dir()), roots));
      }));
    zv_testing::write_file(code / "p0" / "d0" / "touched", "");  // a change: the next walk is made again
    const double again = ms_of([&] { scan = sandbox::scan_repositories(roots); });
    std::printf("  in the program: the kept walk median %.3f ms; the walk after a change %.2f ms (%zu folders); the holds "
                "median %.2f ms (%zu mounts, %zu watches)\n",
                percentile(kept, 0.5), again, scan.folders, percentile(holds, 0.5), held.mounts.size(), held.watches.size());
  }
  zv_testing::rewrite_file(file_manager::file_roots_path(), "default_allowed_roots = []\n");
  {
    // A desktop's home: 30,000 folders below ~/.local/share (past the bound of the walk for the
    // configuration's links) and 40 links into a dotfiles folder, the stow layout: the user's list
    // made first, and then as every plan makes it while nothing there changes.
    const fs::path share = home.dir() / ".local" / "share";
    for (int i = 0; i < 300; ++i)
      for (int j = 0; j < 100; ++j) fs::create_directories(share / ("app" + std::to_string(i)) / ("d" + std::to_string(j)));
    for (int i = 0; i < 40; ++i) {
      zv_testing::write_file(code / "dotfiles" / ("f" + std::to_string(i)), "x\n");
      fs::create_directories(home.dir() / ".config" / ("app" + std::to_string(i)));
      fs::create_symlink(code / "dotfiles" / ("f" + std::to_string(i)), home.dir() / ".config" / ("app" + std::to_string(i)) / "config");
    }
    const double first = ms_of([&] { (void)sandbox::user_places(home.dir()); });
    std::vector<double> kept;
    for (int i = 0; i < 50; ++i) kept.push_back(ms_of([&] { (void)sandbox::user_places(home.dir()); }));
    std::printf("the user's list in a home of 30,000 folders below ~/.local/share and 40 links: first %.2f ms, then median %.3f ms; "
                "the plan at the line's start: median %.2f ms\n",
                first, percentile(kept, 0.5), plan_ms());
    fs::remove_all(share);
    fs::remove_all(home.dir() / ".config");
  }

  // npm and pip from local packages, no network: a fresh project and a reinstall into the venv
  // each run.
  const fs::path pkg = dir / "zv-probe";
  zv_testing::write_file(pkg / "package.json", R"({"name":"zv-probe","version":"1.0.0","main":"index.js"})");
  zv_testing::write_file(pkg / "index.js", "exports.probe = 1;\n");
  const fs::path wheel = dir / "zvprobe-1.0-py3-none-any.whl";
  if (sh("cd " + pkg.string() + " && npm pack --silent --pack-destination " + dir.string() + " >/dev/null") != 0 ||
      sh("/usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('" + wheel.string() +
         "', 'w'); z.writestr('zvprobe/__init__.py', ''); z.writestr('zvprobe-1.0.dist-info/METADATA', "
         "'Metadata-Version: 2.1\\nName: zvprobe\\nVersion: 1.0\\n'); z.writestr('zvprobe-1.0.dist-info/WHEEL', "
         "'Wheel-Version: 1.0\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n'); z.writestr('zvprobe-1.0.dist-info/RECORD', '')\"") != 0 ||
      sh("/usr/bin/python3 -m venv " + (dir / "venv").string()) != 0) {
    std::fprintf(stderr, "could not make the packages\n");
    return 1;
  }
  const int installs = std::max(5, runs / 20);
  const auto npm = [&](int i, bool contained) {
    const std::string app = (dir / ("app-" + std::to_string(i) + (contained ? "c" : "b"))).string();
    return "mkdir -p " + app + " && cd " + app + " && echo '{}' > package.json && npm install --no-audit --no-fund " +
           "--no-update-notifier --loglevel=error ../zv-probe-1.0.0.tgz";
  };
  const auto pip = [&](int, bool) {
    return (dir / "venv" / "bin" / "pip").string() + " install -q --disable-pip-version-check --no-index --force-reinstall " +
           wheel.string();
  };
  pairs(2, dir, npm, Made::ahead);
  show("npm install of a local tarball (sandboxes made ahead)", pairs(installs, dir, npm, Made::ahead), false);
  pairs(2, dir, pip, Made::ahead);
  show("pip install of a local wheel into a venv (sandboxes made ahead)", pairs(installs, dir, pip, Made::ahead), false);

  zv_testing::TestServer stand_in([](const std::string&) { return zv_testing::http_reply(200, std::string(4096, 'x')); });
  const auto stand_in_port = sandbox::testing::use_proxy_loopback_ports({stand_in.port()});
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
  const auto show_curl = [](const char* what, const std::vector<double>& bare_v, const std::vector<double>& via) {
    std::printf("%s: bare, direct median %.2f ms, p99 %.2f ms; sandboxed, via the proxy median %.2f ms, p99 %.2f ms "
                "(%.2f x the median)\n",
                what, percentile(bare_v, 0.5), percentile(bare_v, 0.99), percentile(via, 0.5), percentile(via, 0.99),
                percentile(via, 0.5) / percentile(bare_v, 0.5));
  };
  show_curl("curl's request (time_total)", direct, proxied);
  show_curl("the curl process", direct_process, proxied_process);
  std::printf("(%d runs each; load %s)\n", curl_runs, load().c_str());
  return 0;
}
