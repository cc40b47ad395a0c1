#pragma once
// What the command sandbox takes from its surroundings: its first process, the init. The program
// runs on the default-made one; a test or benchmark installs its build's copy. Each sandbox start
// (and the check that the sandbox is available) reads the one installed then.

#include <filesystem>
#include <memory>

namespace agent {

struct SandboxEnv {
  // Empty: the one ZELVIK_SANDBOX_INIT names, else `zelvik-sandbox-init` beside this program.
  std::filesystem::path init;
};

void install_sandbox_env(SandboxEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const SandboxEnv> sandbox_env();

}  // namespace agent
