#pragma once
// The agent's network environment of a test, built up piece by piece and installed whole: the
// outside services pointed at a local server, a browser list of its own, the loopback ports the
// web tools' guard and the sandbox proxy let through. A test that changes a piece installs the
// whole again; reset_net_env() leaves the empty one.

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "agent/net_env.hpp"

namespace agent::testing {

inline NetEnv& test_net_env() {
  static NetEnv e;
  return e;
}

inline void use_web_endpoints(std::optional<WebEndpoints> endpoints) {
  test_net_env().endpoints = std::move(endpoints);
  install_net_env(test_net_env());
}

inline void use_browser_candidates(std::optional<std::vector<std::filesystem::path>> paths) {
  test_net_env().browsers = std::move(paths);
  install_net_env(test_net_env());
}

inline void use_web_loopback_ports(std::set<int> ports) {
  test_net_env().web_loopback_ports = std::move(ports);
  install_net_env(test_net_env());
}

inline void use_proxy_loopback_ports(std::set<int> ports) {
  test_net_env().proxy_loopback_ports = std::move(ports);
  install_net_env(test_net_env());
}

inline void reset_net_env() {
  test_net_env() = NetEnv{};
  install_net_env(NetEnv{});
}

}  // namespace agent::testing
