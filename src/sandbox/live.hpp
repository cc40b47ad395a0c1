#pragma once
// The command sandboxes that run now, and their ends. A sandbox lives as long as its line: its
// init ends every process the line left running (`&`, `setsid`, `nohup`) before it reports the
// line's exit code, and a time-out or a cancel kills the init, which ends the whole namespace.
// What is left after the report is the sandbox's own teardown (bubblewrap reaped, its cgroup
// removed, its entrance to the proxy closed): the line's result does not wait for it, it runs on
// the sandboxes' end thread (`zv-sandbox-end`, a function-local executor destroyed only as the
// process exits).
//
// Every sandbox's bubblewrap is started from one thread that lives as long as the process, with
// `--die-with-parent` (core/child_process.hpp): whenever the program ends the kernel ends every
// bubblewrap and with it every process of its namespace. Clearing the history, deleting a session
// and a data reset end the lines still running for those sessions, and the program ends them as it
// leaves its event loop: each line's wait is stopped, its namespace killed, and the caller waits
// for them to be gone before it answers.
//
// Any thread may call these; the registry's mutex is held only for lookups and changes.
//
// Not for other modules: they go through sandbox.hpp.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"
#include "sandbox/bounds.hpp"

namespace sandbox {

// What ends a sandbox: its bubblewrap, its namespace's init, its cgroups and its proxy entrance.
struct SandboxEnd {
  pid_t bwrap = -1;     // a child of this process, not yet reaped (-1: reaped already)
  core::UniqueFd init;  // a pidfd of the namespace's init: it exits once every process inside is gone
  RunCgroup cgroup;     // may be inactive
  std::string proxy_key;  // its entrance to the proxy
};

// Ends one sandbox now: its init killed (a no-op for one that left by itself) and its exit
// awaited (at most 2 s), bubblewrap killed if still there and reaped, then its cgroup emptied and
// removed and its entrance to the proxy closed.
void end_sandbox(SandboxEnd& sandbox);
// The same on the sandboxes' end thread.
void end_sandbox_later(SandboxEnd sandbox);

// One line's sandbox while the line runs: registered from before bubblewrap starts until the
// line's result is made.
class RunningSandbox {
 public:
  explicit RunningSandbox(std::optional<std::filesystem::path> working_dir);
  ~RunningSandbox();  // unregisters it, waking those who wait for it to end
  RunningSandbox(const RunningSandbox&) = delete;
  RunningSandbox& operator=(const RunningSandbox&) = delete;
  // Whether its session ended meanwhile: the line is then ended as a cancelled one.
  bool stop_asked() const;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// Ends the lines running in a sandbox that writes to `*folder` (its own working folder), or all of
// them (null), and waits (at most 10 s) until they have ended; false when one had not by then.
// The sandbox made ready for such a line ends with them (ends.hpp).
bool end_running_lines_in(const std::filesystem::path* folder);
// The sandboxes running or ending now (not one made ready ahead, waiting for its line).
std::size_t live_sandbox_count_for_testing();

}  // namespace sandbox
