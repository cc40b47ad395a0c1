#pragma once
// The mounts of a command sandbox, as bubblewrap's options: the file system read-only, the
// turn's own folder and the allowed roots writable (nothing an approval granted), then the data
// folder read-only over them (only the turn's own folder writable again), the code that runs later
// outside the sandbox and the rest of the user's configuration held read-only or watched for as
// runs_later.hpp and user_places.hpp say (the repositories found by git_dirs.hpp), the user's
// secrets hidden (user_places.hpp), the data folder's settings/, memory, roles, soul.md and master
// key hidden, the session's package caches (caches.hpp), a private bounded /tmp and /dev/shm, /dev
// read-only, /run and the desktop's socket folders empty, and the proxy's socket.
//
// Everything held inside a writable root is opened first by descriptor, never through a link,
// and the sandbox's init binds it only where the same path, opened again inside beneath its root
// and through no link, is that very file or folder (init/setup.hpp): a background program of
// another sandbox that swaps a folder for a link meanwhile cannot turn a bind onto another place.
//
// Not for other modules: they go through sandbox.hpp.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/bounds.hpp"
#include "sandbox/env.hpp"
#include "sandbox/git_dirs.hpp"
#include "sandbox/live.hpp"

namespace sandbox {

// The bubblewrap program of `env` (command_sandbox_program() reads the one installed: sandbox.hpp).
std::string command_sandbox_program(const SandboxEnv& env);
// The sandbox's init: the installed environment's (env.hpp), else `zelvik-sandbox-init` beside
// this program.
std::filesystem::path sandbox_init_path();
std::filesystem::path sandbox_init_path(const SandboxEnv& env);

// What a line's sandbox may write: the turn's folder and the stored roots; nothing an approval
// granted (a run-time root is the file tools'). Stored roots that are too broad
// (file_manager::is_too_broad_root) are only read, and so are the commands' working folders
// approved outside the roots (shown where the sandbox has folders of its own, for a later line
// there).
struct SandboxWritable {
  std::vector<std::filesystem::path> writable;  // shortest first
  std::vector<std::filesystem::path> read_only;
};
SandboxWritable sandbox_writable_roots(const std::optional<std::filesystem::path>& working_dir);
// The writable roots that stay writable under the data folder's read-only bind: those outside
// the data folder, and the turn's own folder. The repositories are looked for there.
std::vector<std::filesystem::path> effectively_writable_roots(const std::optional<std::filesystem::path>& working_dir);

// A file system a run writes to, with the free space it must keep.
struct DiskFloor {
  std::filesystem::path path;  // a writable bind on it
  std::uint64_t min_free = 0;
  std::uint64_t floor = 0;     // the floor of the file system itself
};

// What a bind from a descriptor binds: the file or folder it was opened on.
struct BoundIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const BoundIdentity&) const = default;
};

struct SandboxPlan {
  // bubblewrap's options for the sandbox's file system; its network and entry follow
  // (sandbox_entry_args).
  std::vector<std::string> bwrap_args;
  std::vector<core::UniqueFd> fds;             // handed to bubblewrap as descriptors first_fd, first_fd + 1, …
  std::vector<BoundIdentity> bound;            // what each of them was opened on
  std::vector<std::string> init_args;   // the init's holds (of `fds`) and watches (the floors are `disks`)
  std::vector<std::string> env;         // NAME=VALUE for the line (the caches' variables)
  std::vector<std::filesystem::path> read_only;  // code that runs later, held read-only
  std::vector<std::filesystem::path> fixed;      // bound onto itself: a git directory, a work tree
  std::vector<std::filesystem::path> scan_roots;
  RepositoryScan repositories;                   // as the sandbox started
  std::vector<DiskFloor> disks;   // min_free as the plan was made
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::filesystem::path> start_dir;
  // The home, where the sandbox shows it empty but for the roots and its short list.
  std::optional<std::filesystem::path> hidden_home;
  // Why the line cannot run unasked (the repositories could not all be looked at, or a disk is
  // under its floor): "沙箱不可用：…".
  std::optional<std::string> refusal;

  // The same sandbox as `other`: every mount, bind source, watch, floor and variable alike, each
  // descriptor opened on the same file (the floors' free space left out: it is the line's).
  bool same_sandbox(const SandboxPlan& other) const;
};

// The sandbox of a line of a turn whose folder is `working_dir` (writable), started in
// `start_dir`. Stateless but for the kept walk (git_dirs.hpp): made again, it says what the
// sandbox would be now.
SandboxPlan plan_command_sandbox(const std::optional<std::filesystem::path>& working_dir,
                                 const std::optional<std::filesystem::path>& start_dir, const SandboxBounds& bounds,
                                 int first_fd);
// The options that end bubblewrap's after the plan's and the network's: the init `init` bound in,
// the line's folder, the init as the program.
std::vector<std::string> sandbox_entry_args(const SandboxPlan& plan, const std::filesystem::path& init);
// The refusal of plan_command_sandbox alone, for the approval gate.
std::optional<std::string> command_sandbox_refusal(const std::optional<std::filesystem::path>& working_dir,
                                                   const SandboxBounds& bounds);

// The options every command sandbox starts with: its namespaces (the init's pid written to
// descriptor 3), /, /dev, /proc, /tmp, /dev/shm and /run.
std::vector<std::string> sandbox_base_args(const SandboxBounds& bounds);

}  // namespace sandbox
