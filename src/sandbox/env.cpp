/*
 * Holds the process's one sandbox environment, which installing and reading both reach through the
 * same accessor.
 */
#include "sandbox/env.hpp"

#include "core/installed.hpp"

namespace sandbox {

namespace {

core::Installed<SandboxEnv>& installed_sandbox_env() {
  // Built on first use, so even another file's static initializer finds it constructed.
  static core::Installed<SandboxEnv> e;
  return e;
}

}  // namespace

void install_sandbox_env(SandboxEnv env) { installed_sandbox_env().install(std::move(env)); }

std::shared_ptr<const SandboxEnv> sandbox_env() { return installed_sandbox_env().get(); }

}  // namespace sandbox
