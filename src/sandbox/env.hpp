#pragma once
// What the command sandbox takes from its surroundings: its first process (the init), the
// bubblewrap program, its bounds, whether it makes cgroups and how long a sandbox made ready
// ahead waits for its line. The program runs on the
// default-made one; a test or benchmark installs its build's init (and may lower the bounds, name
// a bubblewrap that is missing, or let the proxy through to a local stand-in), and in a test run of the program (ZELVIK_TEST_COMMANDS=1)
// the test module may do the same. Nothing in the settings or in a tool's arguments reaches it.
// Each sandbox start (and the check that the sandbox is available) reads the one installed then;
// whether cgroups are made is read once, by the first plan of the process cap (bounds.hpp).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "sandbox/bounds.hpp"

namespace sandbox {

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
