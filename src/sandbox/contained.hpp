#pragma once
// A line the user did not approve itself runs in a command sandbox: bubblewrap with the mounts
// of mounts.hpp, its own user, process, IPC, network and session namespaces, and as its first
// process the sandbox's init (init/init_main.cpp: the holds bound, the inotify limits set and
// every capability dropped before anything else, so the line has none; the run's cgroups
// joined, the bridge to the program's proxy, the line run under its resource limits and
// system-call filter, its exit code handed back, the watches). Its environment is an allow-list
// (contained_environment) with the proxy's and the caches' variables. The sandbox lives as long
// as its line (live.hpp): programs the line leaves running end with it, and only then does the
// result say so, as its last part. A failure the sandbox caused ends its report with a line
// saying so (notes.hpp), and a repository the line created is named.
//
// Safe to call from any thread: whether the sandbox program can start is checked once per program,
// under a mutex.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/tools.hpp"
#include "core/error.hpp"

namespace sandbox {

// Nothing when the sandbox can start (checked once per bubblewrap path with a trial run); else
// why not, as the approval card shows it: "沙箱不可用：{}".
core::Status command_sandbox_available();
// For the approval gate of one line of a turn whose folder is `working_dir`: the sandbox starts,
// and the turn's roots let it keep its rules (every repository looked at, no disk under its
// floor); else why not ("沙箱不可用：…").
core::Status command_sandbox_ready(const std::optional<std::filesystem::path>& working_dir);

// Runs `command` (as `/bin/sh -c`) contained, started in `dir`, writable in ctx.working_dir.
agent::ToolResult run_contained_line(std::string command, const std::optional<std::filesystem::path>& dir,
                              const agent::ToolExecutionContext& ctx, std::chrono::milliseconds limit);

}  // namespace sandbox
