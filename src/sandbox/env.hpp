#pragma once
// What the command sandbox takes from its surroundings: its first process (the init), the
// bubblewrap program, its bounds, whether it makes cgroups, how long a sandbox made ready ahead
// waits for its line and the loopback ports its proxy lets through. The program runs on the
// default-made one; a test or benchmark installs its build's init (and may lower the bounds, name a
// bubblewrap that is missing, or let the proxy through to a local stand-in), and in a test run of
// the program (ZELVIK_TEST_COMMANDS=1) the test module may do the same. Nothing in the settings or
// in a tool's arguments reaches it. Each sandbox start (and the check that the sandbox is
// available) reads the one installed then; whether cgroups are made is read once, by the first plan
// of the process cap (bounds.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

namespace sandbox {

// The bounds of a command sandbox (bounds.hpp says how each is kept).
struct SandboxBounds {
  std::uint64_t processes = 1024;
  // Per process. WebAssembly runtimes (node, browsers) reserve about 10 GiB of address space per
  // memory they make, so less than this refuses ordinary JavaScript tools.
  std::uint64_t address_space_bytes = 16ull << 30;
  // All the run's processes together, where a memory cgroup is made: half of the machine's RAM.
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t file_size_bytes = 4ull << 30;      // per file written
  std::uint64_t cpu_seconds = 900;                 // per process
  std::uint64_t tmp_bytes = 1ull << 30;            // the private /tmp
  std::uint64_t shm_bytes = 256ull << 20;          // the private /dev/shm (at most the /tmp bound)
  // The most of a file system's free space a run may take; none: all down to the floor.
  std::optional<std::uint64_t> disk_bytes;
  // How many folders and git directories of the writable roots are looked at for repositories.
  std::uint64_t scan_folders = 20000;
  std::uint64_t scan_git_dirs = 128;
  // How many folders of the home the walk for its links may watch (config_links.hpp; at most half
  // the user's inotify watches); past it the walk cannot be kept current, and lines ask.
  std::uint64_t config_folders = 200000;
  // The inotify instances and watches of all the run's processes together (the init's own among
  // them): the run's user namespace's limits. default_sandbox_bounds gives each an eighth of the
  // user's, so one line cannot take the rest of the user's sandboxes' and programs' share.
  std::uint64_t inotify_instances = 16;
  std::uint64_t inotify_watches = 8192;
  bool operator==(const SandboxBounds&) const = default;
};

// The bounds every run has: the members' defaults, with half of the machine's RAM for the run
// and an eighth of the user's inotify instances and watches (the limits of the program's user
// namespace and of the machine's first one, the lower of each).
SandboxBounds default_sandbox_bounds();
// The bounds of a run now: the installed environment's (below), else the defaults; the
// /dev/shm bound at most the /tmp bound.
SandboxBounds sandbox_bounds();

// How many folders and git directories a walk of the writable roots looks at (git_dirs.hpp).
struct ScanBounds {
  std::size_t folders = 20000;
  std::size_t git_dirs = 128;
};

// Each member has an initializer, so `{.init = …}` names only what it changes.
struct SandboxEnv {
  // Empty: `zelvik-sandbox-init` beside this program.
  std::filesystem::path init{};
  // Empty: /usr/bin/bwrap.
  std::filesystem::path bwrap{};
  // None: the defaults (default_sandbox_bounds()).
  std::optional<SandboxBounds> bounds{};
  // False: no cgroup is made for a run (the process cap is RLIMIT_NPROC, and as root none).
  bool cgroups = true;
  // How long a sandbox made ready for the next line waits for it (ready.hpp); zero: none is made.
  std::chrono::milliseconds ready_idle{30000};
  // The loopback ports the proxy lets through on 127.0.0.1 only (not ::1, a mapped form or a
  // name): a test's stand-in for an outside server. Empty: nothing on this machine is reachable.
  std::set<int> proxy_loopback_ports{};
};

void install_sandbox_env(SandboxEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const SandboxEnv> sandbox_env();

}  // namespace sandbox
