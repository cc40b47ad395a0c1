#pragma once
// The bounds of a command sandbox: processes, memory (per process and for the whole run), file
// size, CPU time, the sizes of its private /tmp and /dev/shm, the disk's free space, and the
// cgroups that cap processes and memory where the program can make them.
//
// The process cap is a pids cgroup made for the run (cgroup v2 with a subtree delegated to the
// user, or a writable v1 `pids` hierarchy as root); without one it is RLIMIT_NPROC, which the
// kernel does not apply to root, so as root without a writable cgroup no line runs unasked. The
// same run gets a memory cgroup where the controller can be had, inside the one memory cgroup of
// the program (`zelvik-sandboxes-PID`, with `memory.max` on v2, `memory.limit_in_bytes` on v1),
// so the memory bound holds for all of the program's sandboxes together. The sandbox's init sets
// the resource limits in the line's process before it runs it (inherited by everything inside)
// and the inotify limits of the sandbox's user namespace before that,
// bubblewrap's `--size` bounds the tmpfs of /tmp and /dev/shm, and the init ends the sandbox when
// the free space of a writable file system falls under its floor.
//
// Safe for concurrent access from any thread: the runs' cgroups and the folders still being removed
// are kept under mutexes; one RunCgroup belongs to the run that made it.
//
// Not for other modules: they go through sandbox.hpp.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sandbox/env.hpp"

namespace sandbox {

// The floor of free space a run leaves on a file system of `size_bytes`: 4 GiB, or 5 % of a
// smaller one.
std::uint64_t disk_floor_bytes(std::uint64_t size_bytes);

// How the process cap is kept on this machine, found once per process.
struct ProcessCapPlan {
  std::optional<std::filesystem::path> cgroup_parent;  // where the runs' pids cgroups are made
  // Where their memory cgroups are made: the same folder on v2, v1's `memory` hierarchy.
  std::optional<std::filesystem::path> memory_parent;
  bool rlimit = false;                                  // RLIMIT_NPROC (an ordinary user)
  bool operator==(const ProcessCapPlan&) const = default;
};
// The plan, or why no cap can be kept: "无法限制进程数（{}）".
core::Result<ProcessCapPlan> process_cap_plan();

// One run's cgroups: made with their caps, removed (their processes killed first) when released.
class RunCgroup {
 public:
  RunCgroup() = default;
  // Errors: "创建进程数 cgroup 失败: {}". A memory cgroup that cannot be had is left out (the
  // per-process bound stays).
  static core::Result<RunCgroup> make(const ProcessCapPlan& plan, const SandboxBounds& bounds);
  RunCgroup(RunCgroup&& o) noexcept : dirs_(std::move(o.dirs_)), memory_(o.memory_) { o.dirs_.clear(); }
  RunCgroup& operator=(RunCgroup&& o) noexcept;
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;
  ~RunCgroup() { release(); }

  bool active() const { return !dirs_.empty(); }
  // The cgroup.procs files a process writes to join the run (one on v2, pids and memory on v1).
  std::vector<std::filesystem::path> procs_files() const;
  // Whether a fork was refused by the cap during the run.
  bool cap_was_hit() const;
  // Whether the memory bound made the kernel end a process of the run.
  bool memory_bound_was_hit() const;
  // Kills what is left and removes the folders.
  void release();

 private:
  std::vector<std::filesystem::path> dirs_;  // the pids folder first
  int memory_ = -1;                          // the index of the memory folder in dirs_
};

// Removes the emptied run cgroups whose last process had not quite left when they were released.
void remove_leaving_cgroups();

// The sandbox init's options for the bounds of the line: its resource limits and the sandbox's
// inotify limits.
std::vector<std::string> bound_limit_options(const SandboxBounds& bounds, const ProcessCapPlan& plan);

// What a run hit, as the sandbox knows it (besides what its output says).
struct BoundsHit {
  bool processes = false;     // the pids cgroup refused a fork
  bool total_memory = false;  // the memory cgroup ended a process
  bool tmp_full = false;      // the private /tmp was full as the line ended
  bool shm_full = false;      // the private /dev/shm
};

// Which bound a line hit: what the runner decides on (the text is for the user).
enum class BoundKind { processes, total_memory, file_size, cpu_time, shm, tmp, memory };

struct BoundNote {
  BoundKind kind;
  std::string text;  // the line that ends the tool result: "沙箱资源上限：进程数（1024）" and the like
};

// The bound a line hit; none when neither the sandbox nor the output shows one.
std::optional<BoundNote> bound_hit_note(const SandboxBounds& bounds, BoundsHit hit, std::int32_t exit_code,
                                        std::string_view output);

// "1 GiB", "8 MiB", "512 字节": the bound as the note shows it.
std::string bytes_text(std::uint64_t bytes);

}  // namespace sandbox
