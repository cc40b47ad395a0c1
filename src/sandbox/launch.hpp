#pragma once
// Starting a command sandbox for a plan (mounts.hpp): its cgroups made, its own entrance to the
// program's proxy, bubblewrap started with the plan's mounts, the network and the init, and the
// sandbox up (the init's "ready": every mount in place, the entrance's name removed outside).
// A sandbox is started with its line, or made ready before it (the init then waits for the line
// on a socket of its own, hand_line): both are the same sandbox but for when the line arrives.
// Not for other modules.
//
// Any thread may start one; its bubblewrap is spawned from the process layer's lifetime thread
// (core/child_process.hpp), and the sandbox is held by one thread at a time.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "sandbox/bounds.hpp"
#include "sandbox/live.hpp"
#include "sandbox/mounts.hpp"

namespace sandbox {

struct LaunchedSandbox {
  core::StartedProcess process;  // bubblewrap, with the line's output pipes and the init's report
  SandboxEnd end;          // everything that ends it (its init's pidfd, cgroups, entrance)
  core::UniqueFd line;     // a sandbox made ready ahead: where its line goes (else closed)
  bool up = false;         // its init said it was ready
  // The bubblewrap and the init it was started with (the sandbox environment installed as the
  // start began, whatever was installed while it came up).
  std::string program;
  std::filesystem::path init;
};

// The environment a contained child gets: PATH, HOME, USER, LOGNAME, SHELL, LANG, LANGUAGE, the
// standard locale variables (LC_ALL, LC_CTYPE, LC_COLLATE, LC_MESSAGES, LC_MONETARY, LC_NUMERIC,
// LC_TIME, LC_ADDRESS, LC_IDENTIFICATION, LC_MEASUREMENT, LC_NAME, LC_PAPER, LC_TELEPHONE), TERM,
// TZ, PWD and TMPDIR, and the variables the user lists in `sandbox_allowed_env_vars`; never the
// program's own secrets, nor the desktop's sockets and displays (DBUS_SESSION_BUS_ADDRESS,
// DBUS_SYSTEM_BUS_ADDRESS, SSH_AUTH_SOCK, SSH_AGENT_PID, DISPLAY, WAYLAND_DISPLAY,
// XDG_RUNTIME_DIR, XAUTHORITY), even when listed. `extra` (NAME=VALUE) replaces same-named ones.
std::vector<std::string> contained_environment(const std::vector<std::string>& extra = {});

// The environment a plan's line gets: the allow-listed one with the caches' and the proxy's
// variables.
std::vector<std::string> sandbox_line_environment(const SandboxPlan& plan);

// Starts the sandbox of `plan` (no refusal; its descriptors are closed once bubblewrap holds
// them) and waits until it is up. With `command` the init runs it at once (`/bin/sh -c`); without,
// it waits for hand_line. Errors: the cgroups' ("创建进程数 cgroup 失败: {}") and the start's
// (core/child_process.hpp).
core::Result<LaunchedSandbox> launch_sandbox(SandboxPlan& plan, const SandboxBounds& bounds, const ProcessCapPlan& cap,
                                             std::vector<std::string> environment, const std::string* command);

// The longest command a sandbox made ahead is handed (longer ones get a sandbox made at their
// line, whose start reports what the system says of them).
inline constexpr std::size_t kMaxHandedCommand = 60000;

// Hands a sandbox made ready ahead its line: the floors of `plan` (made at the line's start) and
// `/bin/sh -c command`, with the count of its bytes (the init takes no line that did not come
// whole), then waits (at most `limit`) until the init says it runs it.
enum class Handed {
  running,    // it said so, or said nothing yet (the wait for the line decides: `stale` in its
              // report then says it never ran)
  not_run,    // it did not take the line (the sandbox changed since it was up, or is gone; a
              // line too long or not sent whole): nothing of the line ran, the sandbox is of no use
};
Handed hand_line(LaunchedSandbox& sandbox, const SandboxPlan& plan, const std::string& command,
                 std::chrono::milliseconds limit);
// Whether a sandbox made ready ahead said it did not run its line (its report before "exit").
bool said_stale(std::string_view report);

}  // namespace sandbox
