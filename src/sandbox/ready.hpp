#pragma once
// A command sandbox made ready before its line arrives. After a contained line, the sandbox for
// the next line of the same turn folder and start folder is made in the background: bubblewrap
// up with its mounts, its cgroups and its entrance to the proxy, the init waiting for the line
// (launch.hpp). That line takes it only when the plan made at the line's start is exactly the
// one it was made with (SandboxPlan::same_sandbox: every mount, bind source, watch, floor and
// variable alike, each bind from a descriptor of the same file, so the rule of code that runs
// later gives the same answer now), under the same bounds, environment, bubblewrap and init, and
// when its init finds its mount table as it was (a mount taken away outside or one added: it
// says "stale"). Else it is ended and the line gets a sandbox made at it. Either way the line's
// sandbox is the state at its start; its time limit, floors, bounds, keyring, descriptors and
// result are those of a sandbox made at the line, and a sandbox serves one line only.
//
// At most one waits, for the last contained line's turn folder and start folder. It ends
//  - after `SandboxEnv::ready_idle` without its line (30 s: a turn's next line comes after one
//    model call, mostly within seconds, a reasoning step within tens of them; longer, the
//    sandbox would keep the roots' mounts, a cgroup and 8 of the proxy's connections for a
//    session that may be done),
//  - when the program's mount table changes (a root's drive unmounted: the waiting sandbox holds
//    the mounts of that drive in its own namespace, so its file system stays in use until the
//    sandbox ends; any mount made, changed or taken away outside ends it, and the line's take
//    compares the table once more, for a change made an instant before),
//  - when a settings file changes and the plan with it, or a run-time root is granted and the
//    plan changes (recheck_ready_sandbox),
//  - when its init ends by itself,
//  - when its session ends (end_ready_sandboxes_in, through ends.hpp, before they answer),
//  - with the program: stop_making_ready_sandboxes and the ends at exit, its thread's stop, and
//    bubblewrap's `--die-with-parent` when the program is killed outright.
//
// Its thread, `zv-sandbox-ready` (a background thread of core/background.hpp), is started with
// the first one. Any thread may call these; the keeper's mutex is never held while a sandbox is
// made or ended.
//
// Not for other modules: they go through sandbox.hpp.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/bounds.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/mounts.hpp"

namespace sandbox {

struct ReadySandbox {
  LaunchedSandbox sandbox;  // up, its init waiting for the line
  SandboxPlan plan;         // as it was made (its descriptors bound and closed)
  std::vector<std::string> environment;
  SandboxBounds bounds;
  ProcessCapPlan cap;
  std::string host_mounts;  // the program's mount table just before it was made
};

// After a contained line of the turn folder `working_dir` started in `start_dir`: a sandbox for
// the next such line is made ready in the background, in place of the one waiting now. Nothing
// when ready sandboxes are off (a zero `ready_idle`) or the program is leaving.
void make_sandbox_ready(const std::optional<std::filesystem::path>& working_dir,
                        const std::optional<std::filesystem::path>& start_dir);

// The sandbox made ready for `plan`'s folders, when it is exactly the sandbox of `plan` with
// this environment, these bounds and this cap plan; taken out of keeping. One being made for
// those folders is waited for (at most 2 s). A waiting one that does not fit is ended.
std::optional<ReadySandbox> take_ready_sandbox(const SandboxPlan& plan, const std::vector<std::string>& environment,
                                               const SandboxBounds& bounds, const ProcessCapPlan& cap);
// A sandbox taken that did not get its line (hand_line failed): ended on the end thread.
void retire_ready_sandbox(ReadySandbox sandbox);
// A line ran on a sandbox made ready ahead (counted for the tests and the benchmark).
void note_line_on_ready_sandbox();

// Ends the waiting sandbox of a turn folder inside `folder` (every one with none), and one being
// made for it, and waits (at most 10 s) until they are gone; false when one was not by then.
bool end_ready_sandboxes_in(const std::filesystem::path* folder);

// The sandboxes waiting or being made now (0 or 1).
std::size_t ready_sandbox_count_for_testing();
// Waits (at most `limit`) until no sandbox is being made or asked for: the benchmark, outside
// its timed lines.
bool wait_for_ready_sandbox(std::chrono::milliseconds limit);
// How many lines ran on a sandbox made ready ahead.
std::size_t lines_run_on_ready_sandboxes();

}  // namespace sandbox
