// The desktop program under an X server (run it inside xvfb-run and a session bus):
//
//   start   cold start of build/zelvik on a fresh HOME to the page's first answered command
//   bridge  round trips of a trivial command through the real WebKit bridge, made by the page one
//           after the other and timed in the program as each arrives
//   memory  Pss (/proc/PID/smaps_rollup) summed over the program's whole process tree (the WebKit
//           web and network processes and their sandbox included) once the page is idle, beside
//           the floor, a bare WebKitGTK window with the engine set up as the program sets it up
//           here (bench_desktop_floor) showing the same page from `zelvik --serve` (that process
//           counted apart) and showing an empty page, and chromium --app showing the same page
//           from `zelvik --serve` on a fresh profile, in rounds (which goes first turning), each
//           process's share printed, where each tree's memory lies (smaps by mapping) in the first
//           round; the session services each woke on the bus (outside its tree) are listed apart. A
//           chromium that is missing, ends, or shows no window with the page's title fails the run.
//
//   bench_desktop <zelvik> [starts=10] [rounds=1000] [chromium=chromium|PATH|none] [memory rounds=7]
//
// starts 0 or rounds 0 leave that part out; chromium "none" measures the desktop program alone.
//
// WEBKIT_* variables in the environment reach the program, so a knob can be tried from outside.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/unique_fd.hpp"
#include "testing/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// A HOME of its own for one run, removed with the object.
struct Home {
  fs::path dir;
  explicit Home(const std::string& tag) {
    dir = fs::temp_directory_path() / ("zv-bench-desktop-" + std::to_string(::getpid()) + "-" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// This process's environment for a child: its own HOME and XDG folders, nothing of ours carried over.
std::vector<std::string> child_env(const fs::path& home, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_CACHE_HOME=") ||
        kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("ZELVIK_"))
      continue;
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// Starts args with env; standard output to *out_fd when asked, standard error to /dev/null.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, int* out_fd = nullptr) {
  int p[2] = {-1, -1};
  if (out_fd && ::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so the whole tree can be stopped at the end
    if (out_fd) {
      ::dup2(p[1], 1);
      ::close(p[0]);
      ::close(p[1]);
    }
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (!out_fd) ::dup2(null, 1);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (out_fd) {
    ::close(p[1]);
    *out_fd = p[0];
  }
  return pid;
}

// Reads one line from fd within the time left; nullopt on time-out or end of file.
std::optional<std::string> read_line(int fd, std::string& buffered, Clock::time_point deadline) {
  for (;;) {
    if (auto nl = buffered.find('\n'); nl != std::string::npos) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered.append(buf, static_cast<std::size_t>(n));
  }
}

// Every process below root (root included), from the parent links in /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [a, b] = children.equal_range(tree[i]);
    for (auto it = a; it != b; ++it) tree.push_back(it->second);
  }
  return tree;
}

struct Usage {
  double total_mib = 0;
  double private_mib = 0;  // pages no other process maps: what Pss is when nothing else shares
  double anon_mib = 0;     // anonymous pages (heaps, the page's JavaScript, caches): no library in it
  struct Part {
    std::string name;
    double mib = 0, anon_mib = 0;
  };
  std::vector<Part> parts;
};

Usage pss_of(const std::vector<pid_t>& pids) {
  Usage u;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    double kib = -1, own = 0, anon = 0;
    while (std::getline(in, line)) {
      if (line.starts_with("Pss:")) kib = std::atof(line.c_str() + 4);
      if (line.starts_with("Pss_Anon:")) anon = std::atof(line.c_str() + 9);
      if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
        own += std::atof(line.c_str() + line.find(':') + 1);
    }
    if (kib < 0) continue;  // gone, or a kernel thread
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    u.total_mib += kib / 1024.0;
    u.private_mib += own / 1024.0;
    u.anon_mib += anon / 1024.0;
    u.parts.push_back({name, kib / 1024.0, anon / 1024.0});
  }
  return u;
}

Usage tree_pss(pid_t root) { return pss_of(process_tree(root)); }

// The processes on this session bus (by the address in their environment): the services a
// program has the bus start leave its process tree, so they are found this way.
std::set<pid_t> session_bus_processes() {
  std::set<pid_t> pids;
  const char* ours = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!ours || !*ours) return pids;
  const std::string key = std::string("DBUS_SESSION_BUS_ADDRESS=") + ours;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, end - at, key) == 0) pids.insert(static_cast<pid_t>(std::stol(name)));
      at = end + 1;
    }
  }
  return pids;
}

// What joined the session bus since before, outside the tree of root: the services the program
// woke (the accessibility bus, portals).
Usage woken_services(const std::set<pid_t>& before, pid_t root) {
  const auto tree = process_tree(root);
  std::vector<pid_t> woken;
  for (pid_t pid : session_bus_processes())
    if (!before.contains(pid) && std::find(tree.begin(), tree.end(), pid) == tree.end()) woken.push_back(pid);
  return pss_of(woken);
}

// The tree's resident pages each counted once (from /proc/PID/pagemap; needs root for the frame
// numbers): what its Pss sums to when no process outside it maps the same pages. Pss itself
// moves with whatever else runs (other WebKit or chromium processes share the libraries). -1
// when the frame numbers cannot be read.
double tree_unique_mib(pid_t root) {
  std::unordered_set<std::uint64_t> frames;
  for (pid_t pid : process_tree(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const int fd = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::ifstream smaps(dir + "/smaps");
    std::string line;
    std::uint64_t start = 0, end = 0;
    std::vector<std::uint64_t> entries(32768);
    while (std::getline(smaps, line)) {
      unsigned long long a = 0, b = 0;
      if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
        start = a, end = b;
        continue;
      }
      if (!line.starts_with("Rss:") || std::atof(line.c_str() + 4) <= 0) continue;
      for (std::uint64_t page = start / 4096; page < end / 4096;) {
        const std::uint64_t n = std::min<std::uint64_t>(entries.size(), end / 4096 - page);
        const ssize_t got = ::pread(fd, entries.data(), n * 8, static_cast<off_t>(page * 8));
        if (got <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i)
          if (entries[i] >> 63) {
            const std::uint64_t pfn = entries[i] & ((1ULL << 55) - 1);
            if (pfn == 0) {
              ::close(fd);
              return -1;  // frame numbers hidden: not root
            }
            frames.insert(pfn);
          }
        page += static_cast<std::uint64_t>(got) / 8;
      }
    }
    ::close(fd);
  }
  return static_cast<double>(frames.size()) * 4096 / (1024.0 * 1024.0);
}

// Waits until the tree's Pss holds still (three readings a second apart within 1 %), at least
// min_s seconds and at most 40; returns the last reading.
Usage settled_pss(pid_t root, int min_s) {
  const auto t0 = Clock::now();
  std::vector<double> seen;
  Usage u;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    u = tree_pss(root);
    seen.push_back(u.total_mib);
    const bool waited = ms_since(t0) >= min_s * 1000.0;
    if (waited && seen.size() >= 3) {
      auto last = std::vector<double>(seen.end() - 3, seen.end());
      auto [lo, hi] = std::minmax_element(last.begin(), last.end());
      if (*hi - *lo <= 0.01 * *hi) return u;
    }
    if (ms_since(t0) > 40000) return u;
  }
}

void stop_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the web processes leave with their group
}

struct Share {
  double pss = 0, own = 0;
};

// Where a process's Pss lies: /proc/PID/smaps summed by what is mapped (a file by its name,
// anonymous memory by its kind), each with its private part, largest first; the mappings under
// half a MiB together on one line. Each share is added to *tree as well.
void print_mappings(pid_t pid, const std::string& name, std::map<std::string, Share>* tree) {
  std::map<std::string, Share> by;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, label;
  while (std::getline(smaps, line)) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
      // address perms offset dev inode [path]
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, path);
      path.erase(0, path.find_first_not_of(' '));
      if (path.empty()) label = "anonymous (thread stacks, pools, JIT, caches)";
      else if (path.starts_with("[")) label = path;
      else if (path.starts_with("/memfd:") || path.find("(deleted)") != std::string::npos) label = "shared memory: " + path;
      else label = fs::path(path).filename().string();
      continue;
    }
    if (line.starts_with("Pss:")) by[label].pss += std::atof(line.c_str() + 4) / 1024.0;
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
      by[label].own += std::atof(line.c_str() + line.find(':') + 1) / 1024.0;
  }
  for (const auto& [l, share] : by) {
    (*tree)[l].pss += share.pss;
    (*tree)[l].own += share.own;
  }
  std::vector<std::pair<std::string, Share>> sorted(by.begin(), by.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.second.pss > y.second.pss; });
  double total = 0;
  for (const auto& [l, share] : sorted) total += share.pss;
  if (total < 1.0) return;
  std::printf("    %s (pid %d), %.1f MiB Pss by mapping (private in brackets):\n", name.c_str(), static_cast<int>(pid), total);
  Share rest;
  int small = 0;
  for (const auto& [l, share] : sorted) {
    if (share.pss < 0.5) {
      rest.pss += share.pss;
      rest.own += share.own;
      ++small;
      continue;
    }
    std::printf("        %7.1f MiB (%5.1f)  %s\n", share.pss, share.own, l.c_str());
  }
  if (small > 0) std::printf("        %7.1f MiB (%5.1f)  %d mappings of under 0.5 MiB each\n", rest.pss, rest.own, small);
}

void print_usage(const char* what, const Usage& u) {
  std::printf("%s: %.1f MiB Pss over %zu processes (%.1f MiB of it private, %.1f MiB anonymous)\n", what, u.total_mib,
              u.parts.size(), u.private_mib, u.anon_mib);
  for (const auto& p : u.parts) std::printf("    %-24s %7.1f MiB (anonymous %.1f)\n", p.name.c_str(), p.mib, p.anon_mib);
}

// WebKit processes on the machine outside root's tree (another program's window, a test's): they
// share the engine's library pages with ours, and Pss divides those among them, so the tree's
// Pss falls by some 20 MiB for each (the anonymous figure does not move).
// The same for chromium's processes beside the measured browser (another test's, a helper's).
int foreign_processes(pid_t root, const std::vector<std::string>& names) {
  const auto tree = process_tree(root);
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (std::none_of(names.begin(), names.end(), [&](const std::string& k) { return c.starts_with(k); })) continue;
    if (std::find(tree.begin(), tree.end(), static_cast<pid_t>(std::stol(name))) == tree.end()) ++n;
  }
  return n;
}
int foreign_engine_processes(pid_t root) { return foreign_processes(root, {"WebKitWebProces", "WebKitNetworkPr"}); }

// One run of the desktop program with the benchmark's report pipe.
struct DesktopRun {
  std::optional<Home> own_home;
  fs::path home_dir;
  fs::path pipe_path;
  core::UniqueFd pipe_fd;
  pid_t pid = -1;
  std::string buffered;
  Clock::time_point started;

  // On the given HOME, or on a fresh one of its own when home is empty.
  DesktopRun(const std::string& zelvik, const std::string& tag, int rounds, const fs::path& home = {}) {
    if (home.empty()) home_dir = own_home.emplace(tag).dir;
    else home_dir = home;
    pipe_path = home_dir / ("report-" + tag);
    ::mkfifo(pipe_path.c_str(), 0600);
    pipe_fd.reset(::open(pipe_path.c_str(), O_RDWR | O_CLOEXEC));  // read and write: never an end of file
    std::vector<std::string> extra = {"ZELVIK_TEST_COMMANDS=1", "ZELVIK_DESKTOP_BENCH=" + pipe_path.string()};
    if (rounds > 0) extra.push_back("ZELVIK_DESKTOP_BENCH_ROUNDS=" + std::to_string(rounds));
    started = Clock::now();
    pid = spawn({zelvik}, child_env(home_dir, extra));
  }
  ~DesktopRun() {
    if (pid > 0) stop_group(pid);
    pipe_fd.reset();
    ::unlink(pipe_path.c_str());
  }
  std::optional<std::string> line(int timeout_s) {
    return read_line(pipe_fd.get(), buffered, Clock::now() + std::chrono::seconds(timeout_s));
  }
  bool wait_for(const std::string& step, int timeout_s) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
      auto got = read_line(pipe_fd.get(), buffered, deadline);
      if (!got) return false;
      if (*got == step) return true;
    }
  }
};

// The program reports its steps on the way: "window" (the main window is shown and its page
// asked for), "committed" (the page's document arrived in the web process), "loaded", "answered".
// Run 0 is the very first launch on an empty HOME (it makes the data folder) and is reported on
// its own; the counted runs start the program again on that HOME, as every later launch does.
int bench_start(const std::string& zelvik, int runs) {
  std::map<std::string, std::vector<double>> steps;
  Home home("start");
  for (int r = 0; r <= runs; ++r) {
    DesktopRun run(zelvik, "start" + std::to_string(r), 0, home.dir);
    std::map<std::string, double> seen;
    for (;;) {
      auto got = run.line(30);
      if (!got) {
        std::fprintf(stderr, "start run %d: no answered command within 30 s\n", r);
        return 1;
      }
      seen.emplace(*got, ms_since(run.started));
      if (*got == "answered") break;
    }
    if (r == 0) std::printf("first launch on an empty HOME to the first answered command: %.0f ms\n", seen["answered"]);
    else
      for (const auto& [step, t] : seen) steps[step].push_back(t);
  }
  const auto& ms = steps["answered"];
  std::printf("cold start (data folder there) to the first answered command over %d runs: median %.0f ms, min %.0f ms, max %.0f ms\n",
              runs, quantile(ms, 0.5), *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
  for (const char* step : {"window", "committed", "loaded"})
    if (auto it = steps.find(step); it != steps.end() && !it->second.empty())
      std::printf("    %-10s median %.0f ms after the start\n", step, quantile(it->second, 0.5));
  return 0;
}

int bench_bridge(const std::string& zelvik, int rounds) {
  DesktopRun run(zelvik, "bridge", rounds);
  if (!run.wait_for("answered", 30)) {
    std::fprintf(stderr, "bridge: the page never had an answer\n");
    return 1;
  }
  auto got = run.line(120);
  while (got && (*got == "loaded" || *got == "committed")) got = run.line(120);
  if (!got || !got->starts_with("rounds ")) {
    std::fprintf(stderr, "bridge: %s\n", got ? got->c_str() : "no figures within 120 s");
    return 1;
  }
  std::istringstream in(got->substr(7));
  std::size_t n = 0;
  in >> n;
  std::vector<double> us;
  for (double v; in >> v;) us.push_back(v);
  if (us.size() != n || us.empty()) {
    std::fprintf(stderr, "bridge: %zu figures, %zu announced\n", us.size(), n);
    return 1;
  }
  auto page = run.line(5);
  std::printf("bridge round trip over %zu calls: median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (%s)\n", n,
              quantile(us, 0.5) / 1000, quantile(us, 0.9) / 1000, quantile(us, 0.99) / 1000,
              *std::max_element(us.begin(), us.end()) / 1000, page ? page->c_str() : "no page figure");
  return 0;
}

// True once a window whose title holds the page's own title is on the display: the browser has
// the page's document, not an error page or nothing.
bool page_window_within(int timeout_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (Clock::now() < deadline) {
    if (FILE* p = ::popen("xdotool search --onlyvisible --name '泽维克工作台' 2>/dev/null", "r")) {
      char buf[64];
      const bool found = std::fgets(buf, sizeof buf, p) != nullptr;
      ::pclose(p);
      if (found) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The tree's processes whose command line holds what (chromium's --type=renderer).
int processes_with(pid_t root, std::string_view what) {
  int n = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(what) != std::string::npos) ++n;
  }
  return n;
}

bool still_running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// One side's figures in a round: its tree's Pss and each page counted once. A side that could not
// be measured has none (and says why on standard error).
struct Measured {
  double pss = 0, once = 0;
};

// The tree's settled Pss, printed with each process's share; with `detail` also where it lies by
// mapping, in each process and across the tree.
Measured report_tree(const char* what, pid_t root, int min_s, bool detail) {
  Measured m;
  const Usage u = settled_pss(root, min_s);
  print_usage(what, u);
  if (detail) {
    std::map<std::string, Share> tree;
    for (pid_t pid : process_tree(root)) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      print_mappings(pid, name, &tree);
    }
    // The same across the tree: a library mapped by several processes is counted in each.
    std::vector<std::pair<std::string, Share>> sorted(tree.begin(), tree.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.second.pss > y.second.pss; });
    std::printf("    the whole tree by mapping, 1 MiB Pss and more (private in brackets):\n");
    for (const auto& [l, share] : sorted)
      if (share.pss >= 1.0) std::printf("        %7.1f MiB (%5.1f)  %s\n", share.pss, share.own, l.c_str());
  }
  if (const int foreign = foreign_engine_processes(root); foreign > 0)
    std::printf("    %d WebKit processes of other programs ran meanwhile: this Pss is low by their share of the "
                "engine's libraries (the private, anonymous and counted-once figures are not)\n",
                foreign);
  m.pss = u.total_mib;
  m.once = tree_unique_mib(root);
  std::printf("    each page counted once across the tree: %.1f MiB\n", m.once);
  return m;
}

std::optional<Measured> measure_desktop(const std::string& zelvik, bool detail) {
  const auto before = session_bus_processes();
  DesktopRun run(zelvik, "memory", 0);
  if (!run.wait_for("answered", 30)) {
    std::fprintf(stderr, "memory: the page never had an answer\n");
    return std::nullopt;
  }
  Measured m = report_tree("desktop, page idle", run.pid, 5, detail);
  print_usage("session services it woke", woken_services(before, run.pid));
  return m;
}

// The bare WebKitGTK window beside the program (bench_desktop_floor, built beside this bench),
// with the program's EGL vendor without GL, showing the program's own page as `zelvik --serve`
// serves it (that process is counted apart, as it is behind chromium), or an empty page.
std::optional<Measured> measure_floor(const std::string& zelvik, bool same_page, bool detail) {
  const std::string floor = (fs::path(fs::read_symlink("/proc/self/exe")).parent_path() / "bench_desktop_floor").string();
  const std::string egl = (fs::path(zelvik).parent_path() / "null-egl" / "zelvik-null-egl.json").string();
  Home home(same_page ? "floor-page" : "floor");
  std::vector<std::string> args = {floor, egl};
  pid_t serve = -1;
  int serve_out = -1;
  std::optional<std::string> address;
  if (same_page) {
    serve = spawn({zelvik, "--serve", "--port", "0"}, child_env(home.dir, {}), &serve_out);
    std::string buffered;
    address = read_line(serve_out, buffered, Clock::now() + std::chrono::seconds(20));
    if (!address || !address->starts_with("http://127.0.0.1:")) {
      std::fprintf(stderr, "memory: zelvik --serve printed no address\n");
      stop_group(serve);
      ::close(serve_out);
      return std::nullopt;
    }
    args.push_back(*address);
  }
  const auto stop_serve = [&] {
    if (serve < 0) return;
    stop_group(serve);
    ::close(serve_out);
  };
  int out = -1;
  const pid_t pid = spawn(args, child_env(home.dir, {}), &out);
  std::string buffered;
  auto loaded = read_line(out, buffered, Clock::now() + std::chrono::seconds(30));
  if (!loaded || *loaded != "loaded" || !still_running(pid) || (same_page && !page_window_within(30))) {
    std::fprintf(stderr, "memory: the bare WebKitGTK window (%s) showed no page within 30 s\n", floor.c_str());
    stop_group(pid);
    ::close(out);
    stop_serve();
    return std::nullopt;
  }
  Measured m = report_tree(same_page ? "bare WebKitGTK window, the same page" : "bare WebKitGTK window, empty page", pid, 5, detail);
  if (same_page) std::printf("zelvik --serve behind it: %.1f MiB\n", tree_pss(serve).total_mib);
  stop_group(pid);
  ::close(out);
  stop_serve();
  return m;
}

std::optional<Measured> measure_chromium(const std::string& zelvik, const std::string& chromium, bool detail) {
  Home home("chromium");
  int out = -1;
  const pid_t serve = spawn({zelvik, "--serve", "--port", "0"}, child_env(home.dir, {}), &out);
  std::string buffered;
  auto address = read_line(out, buffered, Clock::now() + std::chrono::seconds(20));
  if (!address || !address->starts_with("http://127.0.0.1:")) {
    std::fprintf(stderr, "memory: zelvik --serve printed no address\n");
    stop_group(serve);
    return std::nullopt;
  }
  std::vector<std::string> args = {chromium, "--app=" + *address, "--user-data-dir=" + (home.dir / "profile").string(),
                                   "--no-first-run", "--no-default-browser-check", "--password-store=basic"};
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");  // chromium refuses to start as root otherwise
  const auto before = session_bus_processes();
  const pid_t browser = spawn(args, child_env(home.dir, {}));
  // Measured only with the page really shown: a browser that ended, or shows an error page or
  // nothing, is a failed run and never a figure.
  const auto failed = [&](const char* why) -> std::optional<Measured> {
    // The address without its fragment: that is the page's access token.
    std::fprintf(stderr, "memory: chromium --app on %s: %s\n", address->substr(0, address->find('#')).c_str(), why);
    stop_group(browser);
    stop_group(serve);
    ::close(out);
    return std::nullopt;
  };
  if (!page_window_within(30)) return failed(still_running(browser) ? "no window with the page's title within 30 s" : "chromium ended at its start");
  Measured m = report_tree("chromium --app, page idle", browser, 10, detail);
  const int other_chromium = foreign_processes(browser, {"chromium", "chrome", "headless_shell"});
  const Usage s = tree_pss(serve);
  if (!still_running(browser)) return failed("chromium ended before it was measured");
  if (processes_with(browser, "--type=renderer") == 0) return failed("no renderer process in its tree");
  if (m.pss < 20) return failed("under 20 MiB over its tree: not a browser showing a page");
  const Usage woken = woken_services(before, browser);
  stop_group(browser);
  stop_group(serve);
  ::close(out);
  if (other_chromium > 0)
    std::printf("    %d chromium processes of other programs ran meanwhile: this Pss is low by their share of its "
                "libraries (compare the counted-once figures)\n",
                other_chromium);
  print_usage("session services it woke (beyond the desktop program's, still running)", woken);
  std::printf("zelvik --serve behind it: %.1f MiB\n", s.total_mib);
  return m;
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return buf;
}

// min / median / max
std::string spread(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  const double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", v.front(), med, v.back());
  return buf;
}

// Rounds of the desktop program, the bare window and chromium (when asked), which goes first
// turning each round; where each tree's memory lies is printed in full for the first round.
int bench_memory(const std::string& zelvik, const std::string& chromium, int rounds) {
  if (chromium != "none" && ::access(chromium.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "memory: no chromium at %s (install it, or pass none to measure the desktop program alone)\n",
                 chromium.c_str());
    return 1;
  }
  enum Side { Desktop, Floor, Empty, Chromium };
  std::vector<Side> sides = {Desktop, Floor, Empty};
  if (chromium != "none") sides.push_back(Chromium);
  std::vector<double> pss[4], once[4], to_chromium, to_chromium_once, to_floor, to_floor_once, to_empty;
  for (int r = 0; r < rounds; ++r) {
    std::printf("== round %d (load %s)\n", r + 1, load_average().c_str());
    std::optional<Measured> got[4];
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const Side side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      got[side] = side == Desktop ? measure_desktop(zelvik, r == 0)
                  : side == Floor ? measure_floor(zelvik, true, r == 0)
                  : side == Empty ? measure_floor(zelvik, false, r == 0)
                                  : measure_chromium(zelvik, chromium, r == 0);
      if (!got[side]) return 1;
      pss[side].push_back(got[side]->pss);
      once[side].push_back(got[side]->once);
    }
    const Measured& d = *got[Desktop];
    to_floor.push_back(d.pss / got[Floor]->pss);
    to_floor_once.push_back(d.once / got[Floor]->once);
    to_empty.push_back(d.pss / got[Empty]->pss);
    std::printf("round %d: desktop %.1f MiB Pss (%.1f counted once), bare window on the same page %.1f (%.1f): %.2f x (%.2f x); "
                "on an empty page %.1f: %.2f x",
                r + 1, d.pss, d.once, got[Floor]->pss, got[Floor]->once, to_floor.back(), to_floor_once.back(),
                got[Empty]->pss, to_empty.back());
    if (got[Chromium]) {
      to_chromium.push_back(d.pss / got[Chromium]->pss);
      to_chromium_once.push_back(d.once / got[Chromium]->once);
      std::printf("; chromium %.1f (%.1f): %.2f x (%.2f x)", got[Chromium]->pss, got[Chromium]->once, to_chromium.back(),
                  to_chromium_once.back());
    }
    std::printf(" (load after %s)\n", load_average().c_str());
  }
  std::printf("over %d rounds, min / median / max: desktop Pss %s MiB, bare window on the same page %s MiB, on an empty page %s MiB",
              rounds, spread(pss[Desktop]).c_str(), spread(pss[Floor]).c_str(), spread(pss[Empty]).c_str());
  if (!to_chromium.empty()) std::printf(", chromium %s MiB", spread(pss[Chromium]).c_str());
  std::printf("\n  desktop / bare window on the same page: %s (counted once %s); on an empty page: %s\n", spread(to_floor).c_str(),
              spread(to_floor_once).c_str(), spread(to_empty).c_str());
  if (!to_chromium.empty())
    std::printf("  desktop / chromium: %s (counted once %s)\n", spread(to_chromium).c_str(), spread(to_chromium_once).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_desktop <zelvik> [starts=10] [rounds=1000] [chromium|none] [memory rounds=7]\n");
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_desktop needs an X server: run it as xvfb-run -a dbus-run-session -- bench_desktop ...\n");
    return 2;
  }
  const std::string zelvik = fs::absolute(argv[1]);
  const int starts = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;
  const int rounds = argc > 3 ? std::max(0, std::atoi(argv[3])) : 1000;
  // A name is looked up in PATH, as a shell would; "none" leaves chromium out.
  std::string chromium = argc > 4 ? argv[4] : "chromium";
  if (chromium != "none") {
    const fs::path found = zv_testing::find_program(chromium);
    if (found.empty()) {
      std::fprintf(stderr, "bench_desktop: no chromium program \"%s\" (install it, give its path, or pass none)\n", chromium.c_str());
      return 2;
    }
    chromium = found;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (int rc = starts > 0 ? bench_start(zelvik, starts) : 0) return rc;
  if (int rc = rounds > 0 ? bench_bridge(zelvik, rounds) : 0) return rc;
  const int memory_rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 7;
  return bench_memory(zelvik, chromium, memory_rounds);
}
