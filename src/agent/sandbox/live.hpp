#pragma once
// The command sandboxes that outlive their line: a line's background programs keep its sandbox
// (and the bubblewrap that runs it) alive after the line itself has ended.
//
// Every sandbox's bubblewrap is started from one thread that lives as long as the process, with
// `--die-with-parent`: whenever the program ends (exit, a signal, a kill, the restart of a reset)
// the kernel ends every bubblewrap and with it every process of its namespace. The program also
// ends them itself when it leaves its event loop, at a data reset, and when the session whose
// folder a sandbox writes to is deleted.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/sandbox/bounds.hpp"
#include "core/unique_fd.hpp"

namespace agent {

// Runs `spawn` (a posix_spawn of a sandbox) on the sandbox thread and hands back its result.
int spawn_on_sandbox_thread(const std::function<int()>& spawn);

struct LiveSandbox {
  pid_t bwrap = -1;  // a child of this process, not yet reaped
  core::UniqueFd init;      // a pidfd of the namespace's init: it exits once every process inside is gone
  RunCgroup cgroup;  // may be inactive
  std::optional<std::filesystem::path> working_dir;
  std::string proxy_key;  // its entrance to the proxy, closed when it ends
};

// Keeps a sandbox whose bubblewrap still runs until it ends by itself or is ended.
void keep_live_sandbox(LiveSandbox sandbox);
// Reaps the kept sandboxes that ended by themselves and removes their cgroups.
void sweep_live_sandboxes();
// Ends the sandboxes that write to `folder` (its own working folder), or all of them.
void end_sandboxes_in(const std::filesystem::path& folder);
void end_all_sandboxes();
// The sandboxes of a session's own folder (the session being deleted).
void end_session_sandboxes(std::string_view session_id);
std::size_t live_sandbox_count();

// Ends one sandbox now: its init and bubblewrap killed, the end of every process inside awaited
// (at most 2 s), bubblewrap reaped, then its cgroup emptied and removed and its entrance to the
// proxy closed.
void end_sandbox(LiveSandbox& sandbox);

}  // namespace agent
