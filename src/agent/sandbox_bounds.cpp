// The command sandbox's bounds and its pids cgroups.

#include "agent/sandbox_bounds.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/strings.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

// Starts the name of each run folder and of the probe folder, with the owner's pid right after it.
// sweep_stale_run_cgroups() reads the pid back from there, so prefix and name layout must change
// together.
constexpr std::string_view kCgroupPrefix = "zelvik-sandbox-";

// An unreadable file gives nullopt, while a readable but empty one gives an empty string; callers
// treat the two differently.
std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_small(const fs::path& p, std::string_view text) {
  // No O_CREAT: a control file the kernel does not offer makes this fail instead of leaving a
  // plain file behind. can_make_children() and kill_all_in() use that failure as their test for
  // the feature.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The whole text goes in a single write, since a cgroup control file takes each write as one
  // complete command; a short write counts as failure.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::optional<std::uint64_t> parse_count(std::string_view t) {
  t = core::trim(t);
  // At most 19 digits, because 9999999999999999999 still fits in 64 bits while a 20-digit number
  // may not. Signs, inner blanks and words such as "max" are refused too.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos || t.size() > 19) return std::nullopt;
  return std::strtoull(std::string(t).c_str(), nullptr, 10);
}

// The mount points of the cgroup hierarchies: v2's, and v1's that carries `pids`.
struct CgroupMounts {
  std::optional<fs::path> v2;
  std::optional<fs::path> v1_pids;
};

CgroupMounts cgroup_mounts() {
  CgroupMounts m;
  const auto info = read_small("/proc/self/mountinfo");
  if (!info) return m;
  for (const auto& line : core::split(*info, "\n")) {
    // id parent major:minor root mount-point options ... - fstype source super-options
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto left = core::split(line.substr(0, dash), " ");
    const auto right = core::split(line.substr(dash + 3), " ");
    // Optional fields make the left part vary in length, so the filesystem type is counted from
    // the dash. For "30 24 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", left[4] is
    // /sys/fs/cgroup and right[0] is cgroup2. A mount whose root is not "/" shows only a subtree,
    // and the paths of /proc/self/cgroup could not be appended to it.
    if (left.size() < 5 || right.size() < 3 || left[3] != "/") continue;
    if (right[0] == "cgroup2" && !m.v2) m.v2 = fs::path(left[4]);
    if (right[0] == "cgroup" && !m.v1_pids) {
      for (const auto& opt : core::split(right[2], ","))
        if (opt == "pids") m.v1_pids = fs::path(left[4]);
    }
  }
  return m;
}

// This process's folder in a hierarchy: the line "N:controllers:/path" of /proc/self/cgroup.
std::optional<fs::path> own_cgroup(std::string_view controllers) {
  const auto text = read_small("/proc/self/cgroup");
  if (!text) return std::nullopt;
  for (const auto& line : core::split(*text, "\n")) {
    const std::size_t a = line.find(':');
    // Only the first two colons separate fields, so a path may contain colons itself. In
    // "0::/user.slice/x" a is 1 and b is 2, which leaves an empty controller list: v2's line,
    // found by passing "".
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string_view ctl = std::string_view(line).substr(a + 1, b - a - 1);
    bool match = ctl == controllers;
    if (!match && !controllers.empty()) {
      for (const auto& c : core::split(std::string(ctl), ","))
        if (c == controllers) match = true;
    }
    // The leading slash has to go, since joining an absolute path to the mount point would replace
    // the mount point. The hierarchy's root becomes an empty path.
    if (match) return fs::path(line.substr(b + 1)).relative_path();
  }
  return std::nullopt;
}

std::atomic<unsigned> run_sequence{0};

// A child folder can be made and given a cap here.
bool can_make_children(const fs::path& parent) {
  // Making the folder proves too little: pids.max exists in it only when the parent passes the
  // pids controller on, so a cap is written as well. EEXIST is accepted because a probe folder may
  // be left from before.
  const fs::path probe = parent / fmt::format("{}{}-probe", kCgroupPrefix, ::getpid());
  if (::mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const bool ok = write_small(probe / "pids.max", "64");
  ::rmdir(probe.c_str());
  return ok;
}

// Prefers v2 and falls back to v1's pids hierarchy; nullopt means no per-run cgroup can be used.
// The v2 branch may move this process into another cgroup, so the search is not free of side
// effects.
std::optional<fs::path> find_cgroup_parent() {
  if (const char* off = std::getenv("ZELVIK_SANDBOX_CGROUP"); off && std::string_view(off) == "off") return std::nullopt;
  const CgroupMounts m = cgroup_mounts();
  if (m.v2) {
    if (auto own = own_cgroup("")) {
      const fs::path dir = *m.v2 / *own;
      const auto enabled = read_small(dir / "cgroup.subtree_control");
      struct stat st{};
      // A subtree delegated to this user: the program moves itself into a leaf of its own so
      // that its folder may hand the pids controller to the runs' folders.
      if (enabled && !own->empty() && ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid()) {
        bool has_pids = false;
        for (const auto& c : core::split(core::trim(*enabled), " ")) has_pids = has_pids || c == "pids";
        if (!has_pids) {
          // A v2 cgroup other than the root cannot enable pids for its children while it holds
          // processes itself, so the move must come before "+pids" is written. Writing "0" to
          // cgroup.procs moves the writer. If another process remains in the folder, enabling
          // fails and the v1 search follows.
          const fs::path leaf = dir / "zelvik-main";
          if ((::mkdir(leaf.c_str(), 0755) == 0 || errno == EEXIST) && write_small(leaf / "cgroup.procs", "0"))
            has_pids = write_small(dir / "cgroup.subtree_control", "+pids");
        }
        if (has_pids && can_make_children(dir)) return dir;
      }
    }
  }
  if (m.v1_pids) {
    if (auto own = own_cgroup("pids")) {
      const fs::path dir = *m.v1_pids / *own;
      if (::access(dir.c_str(), W_OK) == 0 && can_make_children(dir)) return dir;
    }
  }
  return std::nullopt;
}

void kill_all_in(const fs::path& dir) {
  if (write_small(dir / "cgroup.kill", "1")) return;  // v2 ends them all at once
  // v1: a process forking meanwhile lands in the folder too, so a few passes.
  for (int pass = 0; pass < 8; ++pass) {
    const auto procs = read_small(dir / "cgroup.procs");
    if (!procs || core::trim(*procs).empty()) return;
    // Pids 0 and 1 are skipped: kill() with 0 would signal this program's own process group.
    for (const auto& p : core::split(*procs, "\n"))
      if (auto pid = parse_count(p); pid && *pid > 1) ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
}

// Emptied folders whose killed processes had not left yet: removed at the next run.
std::mutex leaving_mu;
// Guarded by leaving_mu. release() adds the folders that were still busy, and
// remove_leaving_cgroups() retries them.
std::vector<fs::path> leaving;

}  // namespace

void remove_leaving_cgroups() {
  std::lock_guard lock(leaving_mu);
  // A folder leaves the list once it is removed or found to be gone already; otherwise it stays
  // for the next call.
  std::erase_if(leaving, [](const fs::path& dir) {
    kill_all_in(dir);
    return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
  });
}

namespace {

// The environment can only tighten a bound: zero, unreadable text, or a value at or above the
// default keeps the default. With a default of 100, "40" gives 40 and "200" gives 100.
std::uint64_t lowered(std::uint64_t def, std::string_view text) {
  const auto v = parse_count(text);
  return v && *v > 0 && *v < def ? *v : def;
}

}  // namespace

SandboxBounds sandbox_bounds() {
  SandboxBounds b;
  const char* knob = std::getenv("ZELVIK_SANDBOX_LIMITS");
  if (!knob || !*knob) return b;
  // Takes items such as "processes=64,cpu=30"; an item without "=" or with an unknown key is
  // ignored, and bounds not named keep their defaults.
  for (const auto& item : core::split(knob, ",")) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = core::trim(std::string_view(item).substr(0, eq));
    const std::string_view value = std::string_view(item).substr(eq + 1);
    if (key == "processes") b.processes = lowered(b.processes, value);
    else if (key == "memory") b.address_space_bytes = lowered(b.address_space_bytes, value);
    else if (key == "file") b.file_size_bytes = lowered(b.file_size_bytes, value);
    else if (key == "cpu") b.cpu_seconds = lowered(b.cpu_seconds, value);
    else if (key == "tmp") b.tmp_bytes = lowered(b.tmp_bytes, value);
  }
  return b;
}

core::Result<ProcessCapPlan> process_cap_plan() {
  static std::once_flag once;
  static core::Result<ProcessCapPlan> plan = ProcessCapPlan{};
  // The search runs once per process, and its outcome, failure included, is kept. A second search
  // could start from the zelvik-main leaf this process was moved into and so find a different
  // parent.
  std::call_once(once, [] {
    ProcessCapPlan p;
    p.cgroup_parent = find_cgroup_parent();
    if (!p.cgroup_parent) {
      // The kernel never applies RLIMIT_NPROC to root.
      if (::geteuid() == 0) {
        plan = core::fail("无法限制进程数（以 root 运行且没有可写的 pids cgroup）");
        return;
      }
      p.rlimit = true;
    }
    plan = p;
  });
  return plan;
}

RunCgroup& RunCgroup::operator=(RunCgroup&& o) noexcept {
  if (this != &o) {
    // The cgroup held so far is ended first, its processes killed, or its folder would be
    // forgotten. The source is then cleared explicitly, because a moved-from path has no
    // guaranteed value and an empty dir_ is what marks an object without a cgroup.
    release();
    dir_ = std::move(o.dir_);
    o.dir_.clear();
  }
  return *this;
}

core::Result<RunCgroup> RunCgroup::make(const fs::path& parent, std::uint64_t max_processes) {
  remove_leaving_cgroups();
  RunCgroup g;
  // Pid and sequence number keep names apart, as in "zelvik-sandbox-4321-0". Unlike the probe, an
  // existing folder is an error here, so two runs never share a cap.
  const fs::path dir = parent / fmt::format("{}{}-{}", kCgroupPrefix, ::getpid(), run_sequence.fetch_add(1));
  if (::mkdir(dir.c_str(), 0755) != 0) return core::fail(fmt::format("创建进程数 cgroup 失败: {}", core::errno_text(errno)));
  g.dir_ = dir;
  if (!write_small(dir / "pids.max", std::to_string(max_processes)))
    return core::fail(fmt::format("创建进程数 cgroup 失败: {}", core::errno_text(errno)));
  return g;
}

// The "max" line of pids.events counts the forks refused at the cap: "max 3" gives true, "max 0"
// false. Ask before release(), which clears dir_ and makes the answer false.
bool RunCgroup::cap_was_hit() const {
  if (dir_.empty()) return false;
  const auto events = read_small(dir_ / "pids.events");
  if (!events) return false;
  for (const auto& line : core::split(*events, "\n")) {
    if (!line.starts_with("max ")) continue;
    const auto n = parse_count(std::string_view(line).substr(4));
    return n && *n > 0;
  }
  return false;
}

bool RunCgroup::empty() const {
  if (dir_.empty()) return true;
  const auto procs = read_small(dir_ / "cgroup.procs");
  return !procs || core::trim(*procs).empty();
}

void RunCgroup::release() {
  if (dir_.empty()) return;
  if (!empty()) kill_all_in(dir_);
  // The last process may still be on its way out (the sandbox's init is reaped by whoever
  // inherits it): the folder then goes at the next run or sweep.
  if (::rmdir(dir_.c_str()) != 0 && errno == EBUSY) {
    std::lock_guard lock(leaving_mu);
    leaving.push_back(dir_);
  }
  // Cleared whatever rmdir said, so a second release() does nothing.
  dir_.clear();
}

void sweep_stale_run_cgroups() {
  auto plan = process_cap_plan();
  if (!plan || !plan->cgroup_parent) return;
  std::error_code ec;
  for (fs::directory_iterator it(*plan->cgroup_parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kCgroupPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kCgroupPrefix.size());
    // "zelvik-sandbox-4321-7" leaves "4321-7", hence owner 4321. A name without a number there is
    // left alone.
    const auto owner = parse_count(rest.substr(0, rest.find('-')));
    if (!owner) continue;
    // This program's own runs, and another program's while it lives, stay.
    const auto pid = static_cast<pid_t>(*owner);
    // Signal 0 only asks whether the process exists; EPERM means it does, under another user.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM) continue;
    kill_all_in(it->path());
    ::rmdir(it->path().c_str());
  }
}

// Builds the command from the outside in: the shell that joins the cgroup, prlimit, then `inner`.
// In the shell's script $1 is the procs file, shifted away before exec, which keeps the same pid
// and so stays in the cgroup. If joining fails, it exits with 125 and nothing is run.
std::vector<std::string> bounded_launch(const SandboxBounds& bounds, const ProcessCapPlan& plan, const RunCgroup* cgroup,
                                        std::vector<std::string> inner) {
  std::vector<std::string> argv;
  if (cgroup && cgroup->active()) {
    // Joins the run's cgroup before anything else starts, so every later process is counted.
    argv = {"/bin/sh", "-c", "echo $$ > \"$1\" || exit 125; shift; exec \"$@\"", "zelvik-sandbox",
            cgroup->procs_file().string()};
  }
  argv.push_back("/usr/bin/prlimit");
  argv.push_back(fmt::format("--as={}", bounds.address_space_bytes));
  argv.push_back(fmt::format("--fsize={}", bounds.file_size_bytes));
  // The hard limit a little above the soft one: at the soft limit the kernel sends SIGXCPU, which
  // the result names; with both equal it kills with SIGKILL, which says nothing.
  argv.push_back(fmt::format("--cpu={}:{}", bounds.cpu_seconds, bounds.cpu_seconds + 5));
  if (plan.rlimit) argv.push_back(fmt::format("--nproc={}", bounds.processes));
  argv.push_back("--");
  for (auto& a : inner) argv.push_back(std::move(a));
  return argv;
}

// Uses the largest unit that divides evenly, so nothing is rounded: 1536 MiB stays "1536 MiB", and
// 1500 is given in bytes.
std::string bytes_text(std::uint64_t bytes) {
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1ull << 10) && bytes % (1ull << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} 字节", bytes);
}

// The first match wins, so output showing both a failed fork and a memory error is reported as the
// process cap. Exit codes of 128 plus a signal number follow the shell's convention for a command
// killed by that signal.
std::optional<std::string> bound_hit_note(const SandboxBounds& bounds, bool processes_capped, std::int32_t exit_code,
                                          std::string_view output) {
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (output.find(w) != std::string_view::npos) return true;
    return false;
  };
  if (processes_capped || has({"Cannot fork", "fork: Resource temporarily unavailable", "fork: retry",
                               "can't fork", "Resource temporarily unavailable"}))
    return fmt::format("沙箱资源上限：进程数（{}）", bounds.processes);
  if (exit_code == 128 + SIGXFSZ || has({"File too large"}))
    return fmt::format("沙箱资源上限：文件大小（{}）", bytes_text(bounds.file_size_bytes));
  if (exit_code == 128 + SIGXCPU) return fmt::format("沙箱资源上限：CPU 时间（{} 秒）", bounds.cpu_seconds);
  if (has({"No space left on device"})) return fmt::format("沙箱资源上限：/tmp 空间（{}）", bytes_text(bounds.tmp_bytes));
  if (has({"Cannot allocate memory", "std::bad_alloc", "MemoryError", "out of memory", "memory exhausted"}))
    return fmt::format("沙箱资源上限：内存（{}）", bytes_text(bounds.address_space_bytes));
  return std::nullopt;
}

}  // namespace agent
