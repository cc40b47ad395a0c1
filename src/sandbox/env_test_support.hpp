#pragma once
// The sandbox environment of a test or benchmark, a piece at a time: lowered bounds, another
// bubblewrap or init, the loopback ports the proxy lets through. Each piece holds for the scope of
// what installs it, with the rest as installed before; the environment before comes back when that
// scope ends.

#include <functional>
#include <set>

#include "sandbox/env.hpp"
#include "testing/scoped_install.hpp"

namespace sandbox::testing {

using SandboxEnvScope = zv_testing::ScopedInstall<SandboxEnv>;

// The test's sandbox environment changed by `change` for the scope, then the one before again.
struct ScopedSandboxEnv : SandboxEnvScope {
  explicit ScopedSandboxEnv(const std::function<void(SandboxEnv&)>& change)
      : ScopedInstall(sandbox_env, install_sandbox_env, change) {}
};

// The default bounds with `lower` made to them, for the scope.
struct ScopedBounds : ScopedSandboxEnv {
  explicit ScopedBounds(const std::function<void(SandboxBounds&)>& lower)
      : ScopedSandboxEnv([&](SandboxEnv& env) {
          SandboxBounds b = default_sandbox_bounds();
          lower(b);
          env.bounds = b;
        }) {}
};

[[nodiscard]] inline SandboxEnvScope use_proxy_loopback_ports(std::set<int> ports) {
  return {sandbox_env, install_sandbox_env, [&](SandboxEnv& e) { e.proxy_loopback_ports = std::move(ports); }};
}

}  // namespace sandbox::testing
