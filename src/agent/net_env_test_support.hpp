#pragma once
// The agent's network environment of a test, a piece at a time: the outside services pointed at
// a local server, a browser list of its own, the loopback ports the web tools' guard and the
// sandbox proxy let through. Each piece holds for the scope of what installs it, with the rest as
// installed before; the environment before comes back when that scope ends.

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "agent/net_env.hpp"
#include "testing/scoped_install.hpp"

namespace agent::testing {

using NetEnvScope = zv_testing::ScopedInstall<NetEnv>;

[[nodiscard]] inline NetEnvScope use_web_endpoints(std::optional<WebEndpoints> endpoints) {
  return {net_env, install_net_env, [&](NetEnv& e) { e.endpoints = std::move(endpoints); }};
}

[[nodiscard]] inline NetEnvScope use_browser_candidates(std::optional<std::vector<std::filesystem::path>> paths) {
  return {net_env, install_net_env, [&](NetEnv& e) { e.browsers = std::move(paths); }};
}

[[nodiscard]] inline NetEnvScope use_web_loopback_ports(std::set<int> ports) {
  return {net_env, install_net_env, [&](NetEnv& e) { e.web_loopback_ports = std::move(ports); }};
}

}  // namespace agent::testing
