#pragma once
// The bounds of a command sandbox: processes, address space, file size, CPU time and the size of
// its private /tmp, and the pids cgroup that caps processes where the program can make one.
//
// The process cap is a pids cgroup made for the run (cgroup v2 with a subtree delegated to the
// user, or a writable v1 `pids` hierarchy as root); without one it is RLIMIT_NPROC, which the
// kernel does not apply to root, so as root without a writable cgroup no line runs unasked. The
// other bounds are resource limits set before bubblewrap starts (inherited by everything inside)
// and bubblewrap's `--size` on the /tmp tmpfs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace agent {

struct SandboxBounds {
  std::uint64_t processes = 1024;
  // Per process. WebAssembly runtimes (node, browsers) reserve about 10 GiB of address space per
  // memory they make, so less than this refuses ordinary JavaScript tools.
  std::uint64_t address_space_bytes = 16ull << 30;
  std::uint64_t file_size_bytes = 4ull << 30;      // per file written
  std::uint64_t cpu_seconds = 900;                 // per process
  std::uint64_t tmp_bytes = 1ull << 30;            // the private /tmp
};

// The defaults, each lowered (never raised) by ZELVIK_SANDBOX_LIMITS, a comma-separated list of
// `processes=N`, `memory=BYTES`, `file=BYTES`, `cpu=SECONDS`, `tmp=BYTES` (tests use small ones).
SandboxBounds sandbox_bounds();

// How the process cap is kept on this machine, found once per process.
struct ProcessCapPlan {
  std::optional<std::filesystem::path> cgroup_parent;  // where the runs' cgroups are made
  bool rlimit = false;                                  // RLIMIT_NPROC (an ordinary user)
};
// The plan, or why no cap can be kept: "无法限制进程数（{}）".
core::Result<ProcessCapPlan> process_cap_plan();

// One run's pids cgroup: made with its cap, removed (its processes killed first) when released.
class RunCgroup {
 public:
  RunCgroup() = default;
  // Errors: "创建进程数 cgroup 失败: {}".
  static core::Result<RunCgroup> make(const std::filesystem::path& parent, std::uint64_t max_processes);
  RunCgroup(RunCgroup&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  RunCgroup& operator=(RunCgroup&& o) noexcept;
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;
  ~RunCgroup() { release(); }

  bool active() const { return !dir_.empty(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path procs_file() const { return dir_ / "cgroup.procs"; }
  // Whether a fork was refused by the cap during the run.
  bool cap_was_hit() const;
  // Whether no process is left in it.
  bool empty() const;
  // Kills what is left and removes the folder.
  void release();

 private:
  std::filesystem::path dir_;
};

// Removes the emptied run cgroups whose last process had not quite left when they were released.
void remove_leaving_cgroups();
// Removes the cgroups an earlier run of the program left behind (their processes killed).
void sweep_stale_run_cgroups();

// The program and arguments that start `inner` (bubblewrap and its arguments) under the bounds:
// prlimit sets the resource limits, and with a cgroup a shell puts itself into it first.
std::vector<std::string> bounded_launch(const SandboxBounds& bounds, const ProcessCapPlan& plan,
                                        const RunCgroup* cgroup, std::vector<std::string> inner);

// The line that ends a tool result whose line hit a bound ("沙箱资源上限：进程数（1024）" and the
// like); none when the output shows no bound.
std::optional<std::string> bound_hit_note(const SandboxBounds& bounds, bool processes_capped, std::int32_t exit_code,
                                          std::string_view output);

// "1 GiB", "8 MiB", "512 字节": the bound as the note shows it.
std::string bytes_text(std::uint64_t bytes);

}  // namespace agent
