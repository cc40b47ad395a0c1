// The command sandbox's bounds and its pids cgroups.

#include "sandbox/bounds.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "sandbox/env.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCgroupPrefix = "zelvik-sandbox-";
// The program's one memory cgroup, which every run's lies in.
constexpr std::string_view kSharedPrefix = "zelvik-sandboxes-";

std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_small(const fs::path& p, std::string_view text) {
  const core::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::uint64_t> parse_count(std::string_view t) {
  t = core::trim(t);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos || t.size() > 19) return std::nullopt;
  return std::strtoull(std::string(t).c_str(), nullptr, 10);
}

// The mount points of the cgroup hierarchies: v2's, and v1's that carry `pids` and `memory`.
struct CgroupMounts {
  std::optional<fs::path> v2;
  std::optional<fs::path> v1_pids;
  std::optional<fs::path> v1_memory;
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
    if (left.size() < 5 || right.size() < 3 || left[3] != "/") continue;
    if (right[0] == "cgroup2" && !m.v2) m.v2 = fs::path(left[4]);
    if (right[0] == "cgroup") {
      for (const auto& opt : core::split(right[2], ",")) {
        if (opt == "pids" && !m.v1_pids) m.v1_pids = fs::path(left[4]);
        if (opt == "memory" && !m.v1_memory) m.v1_memory = fs::path(left[4]);
      }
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
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string_view ctl = std::string_view(line).substr(a + 1, b - a - 1);
    bool match = ctl == controllers;
    if (!match && !controllers.empty()) {
      for (const auto& c : core::split(std::string(ctl), ","))
        if (c == controllers) match = true;
    }
    if (match) return fs::path(line.substr(b + 1)).relative_path();
  }
  return std::nullopt;
}

std::atomic<unsigned> run_sequence{0};

// A child folder can be made and given a cap (`file` set to `value`) here.
bool can_make_children(const fs::path& parent, std::string_view file, std::string_view value) {
  const fs::path probe = parent / fmt::format("{}{}-probe", kCgroupPrefix, ::getpid());
  if (::mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const bool ok = write_small(probe / std::string(file), value);
  ::rmdir(probe.c_str());
  return ok;
}

bool controller_enabled(const fs::path& dir, std::string_view name) {
  const auto enabled = read_small(dir / "cgroup.subtree_control");
  if (!enabled) return false;
  for (const auto& c : core::split(core::trim(*enabled), " "))
    if (c == name) return true;
  return false;
}

struct CgroupParents {
  std::optional<fs::path> pids;
  std::optional<fs::path> memory;
};

CgroupParents find_cgroup_parents() {
  CgroupParents out;
  if (!sandbox_env()->cgroups) return out;
  const CgroupMounts m = cgroup_mounts();
  if (m.v2) {
    if (auto own = own_cgroup("")) {
      const fs::path dir = *m.v2 / *own;
      struct stat st{};
      // A subtree delegated to this user: the program moves itself into a leaf of its own so
      // that its folder may hand the pids and memory controllers to the runs' folders.
      if (read_small(dir / "cgroup.subtree_control") && !own->empty() && ::stat(dir.c_str(), &st) == 0 &&
          st.st_uid == ::getuid()) {
        if (!controller_enabled(dir, "pids") || !controller_enabled(dir, "memory")) {
          const fs::path leaf = dir / "zelvik-main";
          if ((::mkdir(leaf.c_str(), 0755) == 0 || errno == EEXIST) && write_small(leaf / "cgroup.procs", "0")) {
            if (!controller_enabled(dir, "pids")) write_small(dir / "cgroup.subtree_control", "+pids");
            if (!controller_enabled(dir, "memory")) write_small(dir / "cgroup.subtree_control", "+memory");
          }
        }
        if (controller_enabled(dir, "pids") && can_make_children(dir, "pids.max", "64")) {
          out.pids = dir;
          if (controller_enabled(dir, "memory") && can_make_children(dir, "memory.max", "max")) out.memory = dir;
          return out;
        }
      }
    }
  }
  if (m.v1_pids) {
    if (auto own = own_cgroup("pids")) {
      const fs::path dir = *m.v1_pids / *own;
      if (::access(dir.c_str(), W_OK) == 0 && can_make_children(dir, "pids.max", "64")) out.pids = dir;
    }
  }
  if (out.pids && m.v1_memory) {
    if (auto own = own_cgroup("memory")) {
      const fs::path dir = *m.v1_memory / *own;
      if (::access(dir.c_str(), W_OK) == 0 && can_make_children(dir, "memory.limit_in_bytes", "-1")) out.memory = dir;
    }
  }
  return out;
}

void kill_all_in(const fs::path& dir) {
  if (write_small(dir / "cgroup.kill", "1")) return;  // v2 ends them all at once
  // v1: a process forking meanwhile lands in the folder too, so a few passes.
  for (int pass = 0; pass < 8; ++pass) {
    const auto procs = read_small(dir / "cgroup.procs");
    if (!procs || core::trim(*procs).empty()) return;
    for (const auto& p : core::split(*procs, "\n"))
      if (auto pid = parse_count(p); pid && *pid > 1) ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
}

// Emptied folders whose killed processes had not left yet: removed at the next run.
std::mutex leaving_mu;
std::vector<fs::path> leaving;

}  // namespace

void remove_leaving_cgroups() {
  std::lock_guard lock(leaving_mu);
  std::erase_if(leaving, [](const fs::path& dir) {
    kill_all_in(dir);
    return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
  });
}

namespace {

// Half of the machine's RAM (MemTotal), read once.
std::uint64_t half_of_ram() {
  static const std::uint64_t half = [] {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kib = 0;
    while (in >> key >> kib >> unit)
      if (key == "MemTotal:") return kib * 1024 / 2;
    return std::uint64_t{8} << 30;
  }();
  return half;
}

// A number a file of /proc holds (a limit), read at each call: the user may change it.
std::optional<std::uint64_t> proc_number(const char* file) {
  const auto text = read_small(file);
  return text ? parse_count(*text) : std::nullopt;
}

}  // namespace

// Whole MiB, so the note can show it.
std::uint64_t disk_floor_bytes(std::uint64_t size_bytes) {
  return std::min<std::uint64_t>(4ull << 30, size_bytes / 20 / (1u << 20) * (1u << 20));
}

SandboxBounds default_sandbox_bounds() {
  SandboxBounds b;
  b.total_memory_bytes = half_of_ram();
  const auto eighth = [](const char* own, const char* machine, std::uint64_t fallback) {
    const std::optional<std::uint64_t> a = proc_number(own), m = proc_number(machine);
    const std::uint64_t user = a && m ? std::min(*a, *m) : a ? *a : m ? *m : fallback * 8;
    return std::max<std::uint64_t>(1, user / 8);
  };
  b.inotify_instances = eighth("/proc/sys/user/max_inotify_instances", "/proc/sys/fs/inotify/max_user_instances",
                               b.inotify_instances);
  b.inotify_watches = eighth("/proc/sys/user/max_inotify_watches", "/proc/sys/fs/inotify/max_user_watches",
                             b.inotify_watches);
  return b;
}

SandboxBounds sandbox_bounds() {
  const auto env = sandbox_env();
  SandboxBounds b = env->bounds ? *env->bounds : default_sandbox_bounds();
  b.shm_bytes = std::min(b.shm_bytes, b.tmp_bytes);
  return b;
}

core::Result<ProcessCapPlan> process_cap_plan() {
  static std::once_flag once;
  static core::Result<ProcessCapPlan> plan = ProcessCapPlan{};
  std::call_once(once, [] {
    ProcessCapPlan p;
    const CgroupParents parents = find_cgroup_parents();
    p.cgroup_parent = parents.pids;
    p.memory_parent = parents.memory;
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

namespace {

// The memory cgroup all of the program's runs share (`zelvik-sandboxes-PID`): the memory bound
// holds for every sandbox of the program together, not per run, so background work in one and a
// line in another cannot hold twice the bound between them. Made on first need; its bound is the
// one of the latest run.
struct SharedMemory {
  std::mutex mu;
  std::optional<fs::path> dir;
  std::uint64_t limit = 0;
};

SharedMemory& shared_memory() {
  static SharedMemory m;
  return m;
}

// v1 accounts memory and memory with swap apart; the second may never be under the first, so
// which goes first depends on the way the bound moves.
bool set_v1_limit(const fs::path& dir, std::uint64_t limit, std::uint64_t before) {
  const std::string text = std::to_string(limit);
  if (limit < before || before == 0) {
    const bool ok = write_small(dir / "memory.limit_in_bytes", text);
    write_small(dir / "memory.memsw.limit_in_bytes", text);  // where swap is accounted
    return ok;
  }
  write_small(dir / "memory.memsw.limit_in_bytes", text);
  return write_small(dir / "memory.limit_in_bytes", text);
}

// The shared folder under `parent` with the bound, or none when it cannot be had. On v2 (`v2`
// true) the runs' folders lie in it with both controllers, so it hands them on.
std::optional<fs::path> shared_memory_dir(const fs::path& parent, bool v2, std::uint64_t limit) {
  SharedMemory& m = shared_memory();
  std::lock_guard lock(m.mu);
  if (!m.dir) {
    const fs::path dir = parent / fmt::format("{}{}", kSharedPrefix, ::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
    if (v2 && (!write_small(dir / "cgroup.subtree_control", "+pids +memory") || !controller_enabled(dir, "pids") ||
               !controller_enabled(dir, "memory"))) {
      ::rmdir(dir.c_str());
      return std::nullopt;
    }
    if (v2) write_small(dir / "memory.swap.max", "0");  // swap would let the runs past their bound
    m.dir = dir;
    m.limit = 0;
  }
  if (m.limit != limit) {
    const bool ok = v2 ? write_small(*m.dir / "memory.max", std::to_string(limit)) : set_v1_limit(*m.dir, limit, m.limit);
    if (!ok) return std::nullopt;
    m.limit = limit;
  }
  return m.dir;
}

}  // namespace

RunCgroup& RunCgroup::operator=(RunCgroup&& o) noexcept {
  if (this != &o) {
    release();
    dirs_ = std::move(o.dirs_);
    memory_ = o.memory_;
    o.dirs_.clear();
  }
  return *this;
}

core::Result<RunCgroup> RunCgroup::make(const ProcessCapPlan& plan, const SandboxBounds& bounds) {
  remove_leaving_cgroups();
  RunCgroup g;
  if (!plan.cgroup_parent) return g;
  const std::string name = fmt::format("{}{}-{}", kCgroupPrefix, ::getpid(), run_sequence.fetch_add(1));
  const bool v2 = plan.memory_parent && *plan.memory_parent == *plan.cgroup_parent;
  // v2: the run's one folder lies in the shared memory folder (both controllers), where it can.
  const std::optional<fs::path> shared =
      plan.memory_parent ? shared_memory_dir(*plan.memory_parent, v2, bounds.total_memory_bytes) : std::nullopt;
  const fs::path dir = (v2 && shared ? *shared : *plan.cgroup_parent) / name;
  if (::mkdir(dir.c_str(), 0755) != 0) return core::fail(fmt::format("创建进程数 cgroup 失败: {}", core::errno_text(errno)));
  g.dirs_.push_back(dir);
  if (!write_small(dir / "pids.max", std::to_string(bounds.processes)))
    return core::fail(fmt::format("创建进程数 cgroup 失败: {}", core::errno_text(errno)));
  if (!shared) return g;
  if (v2) {
    g.memory_ = 0;  // its memory.events counts the kills of its own processes
    return g;
  }
  const fs::path mem = *shared / name;
  if (::mkdir(mem.c_str(), 0755) != 0) return g;
  g.dirs_.push_back(mem);
  g.memory_ = 1;
  return g;
}

std::vector<fs::path> RunCgroup::procs_files() const {
  std::vector<fs::path> out;
  for (const auto& d : dirs_) out.push_back(d / "cgroup.procs");
  return out;
}

namespace {

// The count after `key ` in a flat keyed file (pids.events, memory.events, memory.oom_control).
std::optional<std::uint64_t> keyed_count(const fs::path& file, std::string_view key) {
  const auto text = read_small(file);
  if (!text) return std::nullopt;
  for (const auto& line : core::split(*text, "\n")) {
    if (!line.starts_with(std::string(key) + " ")) continue;
    return parse_count(std::string_view(line).substr(key.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

bool RunCgroup::cap_was_hit() const {
  if (dirs_.empty()) return false;
  const auto n = keyed_count(dirs_[0] / "pids.events", "max");
  return n && *n > 0;
}

bool RunCgroup::memory_bound_was_hit() const {
  if (memory_ < 0) return false;
  const fs::path& dir = dirs_[static_cast<std::size_t>(memory_)];
  auto n = keyed_count(dir / "memory.events", "oom_kill");
  if (!n) n = keyed_count(dir / "memory.oom_control", "oom_kill");
  return n && *n > 0;
}

void RunCgroup::release() {
  for (const auto& d : dirs_) {
    kill_all_in(d);
    // The last process may still be on its way out (the sandbox's init is reaped by whoever
    // inherits it): the folder then goes at the next run or sweep.
    if (::rmdir(d.c_str()) != 0 && errno == EBUSY) {
      std::lock_guard lock(leaving_mu);
      leaving.push_back(d);
    }
  }
  dirs_.clear();
  memory_ = -1;
}

namespace {

// The program a folder `zelvik-sandbox-PID-N` or `zelvik-sandboxes-PID` belongs to.
std::optional<pid_t> cgroup_owner(std::string_view name) {
  std::string_view rest;
  if (name.starts_with(kSharedPrefix)) rest = name.substr(kSharedPrefix.size());
  else if (name.starts_with(kCgroupPrefix)) rest = name.substr(kCgroupPrefix.size());
  else return std::nullopt;
  const auto owner = parse_count(rest.substr(0, rest.find('-')));
  if (!owner || *owner == 0 || *owner > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(*owner);
}

// Empties and removes a run's folder, or a shared one with the runs inside it.
void remove_cgroup_tree(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && cgroup_owner(it->path().filename().string())) remove_cgroup_tree(it->path());
  kill_all_in(dir);
  ::rmdir(dir.c_str());
}

}  // namespace

void remove_shared_cgroup() {
  remove_leaving_cgroups();
  SharedMemory& m = shared_memory();
  std::lock_guard lock(m.mu);
  if (m.dir && ::rmdir(m.dir->c_str()) == 0) m.dir.reset();  // busy while a run is left in it
}

void sweep_stale_run_cgroups() {
  auto plan = process_cap_plan();
  if (!plan) return;
  for (const auto& parent : {plan->cgroup_parent, plan->memory_parent}) {
    if (!parent) continue;
    std::error_code ec;
    for (fs::directory_iterator it(*parent, ec), end; !ec && it != end; it.increment(ec)) {
      const auto pid = cgroup_owner(it->path().filename().string());
      // This program's own runs, and another program's while it lives, stay.
      if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno == EPERM) continue;
      remove_cgroup_tree(it->path());
    }
  }
}

std::vector<std::string> bound_limit_options(const SandboxBounds& bounds, const ProcessCapPlan& plan) {
  std::vector<std::string> o = {"--limit", fmt::format("as={}", bounds.address_space_bytes), "--limit",
                                fmt::format("fsize={}", bounds.file_size_bytes),
                                // The hard limit a little above the soft one: at the soft limit the
                                // kernel sends SIGXCPU, which the result names; with both equal it
                                // kills with SIGKILL, which says nothing.
                                "--limit", fmt::format("cpu={}:{}", bounds.cpu_seconds, bounds.cpu_seconds + 5)};
  if (plan.rlimit) o.insert(o.end(), {"--limit", fmt::format("nproc={}", bounds.processes)});
  o.insert(o.end(), {"--inotify", std::to_string(bounds.inotify_instances), std::to_string(bounds.inotify_watches)});
  return o;
}

std::string bytes_text(std::uint64_t bytes) {
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1ull << 10) && bytes % (1ull << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} 字节", bytes);
}

std::optional<BoundNote> bound_hit_note(const SandboxBounds& bounds, BoundsHit hit, std::int32_t exit_code,
                                        std::string_view output) {
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (output.find(w) != std::string_view::npos) return true;
    return false;
  };
  if (hit.processes || has({"Cannot fork", "fork: Resource temporarily unavailable", "fork: retry", "can't fork",
                            "Resource temporarily unavailable"}))
    return BoundNote{BoundKind::processes, fmt::format("沙箱资源上限：进程数（{}）", bounds.processes)};
  if (hit.total_memory)
    return BoundNote{BoundKind::total_memory, fmt::format("沙箱资源上限：内存总量（{}）", bytes_text(bounds.total_memory_bytes))};
  if (exit_code == 128 + SIGXFSZ || has({"File too large"}))
    return BoundNote{BoundKind::file_size, fmt::format("沙箱资源上限：文件大小（{}）", bytes_text(bounds.file_size_bytes))};
  if (exit_code == 128 + SIGXCPU)
    return BoundNote{BoundKind::cpu_time, fmt::format("沙箱资源上限：CPU 时间（{} 秒）", bounds.cpu_seconds)};
  if (has({"No space left on device"})) {
    if (hit.shm_full && !hit.tmp_full)
      return BoundNote{BoundKind::shm, fmt::format("沙箱资源上限：/dev/shm 空间（{}）", bytes_text(bounds.shm_bytes))};
    if (hit.tmp_full) return BoundNote{BoundKind::tmp, fmt::format("沙箱资源上限：/tmp 空间（{}）", bytes_text(bounds.tmp_bytes))};
  }
  if (has({"Cannot allocate memory", "std::bad_alloc", "MemoryError", "out of memory", "memory exhausted"}))
    return BoundNote{BoundKind::memory, fmt::format("沙箱资源上限：内存（{}）", bytes_text(bounds.address_space_bytes))};
  return std::nullopt;
}

}  // namespace sandbox
