#pragma once
// What a command sandbox gets for its network: the program's proxy socket bound in at a fixed
// path, the init's bridge from 127.0.0.1:3128 of the sandbox's own loopback to it, and the proxy
// variables pointing at that port (the forwarding proxy: net/forward_proxy.hpp, its sandboxes'
// side and each sandbox's own entrance: sandbox/proxy.hpp).
//
// Not for other modules: they go through sandbox.hpp.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

// Inside a command sandbox: where the proxy's socket is bound, and the bridge's loopback port.
inline constexpr std::string_view kSandboxProxySocket = "/tmp/.zelvik-net/proxy.sock";
inline constexpr int kSandboxProxyPort = 3128;

// `bwrap_args` go among bubblewrap's options after its mounts (the bind of the sandbox's own
// entrance to the proxy, so its connections are its own share), `init_args` among the init's
// options (its bridge). Both empty when the proxy cannot be had: the sandbox then has no
// network. `sandbox_key` names the sandbox (release_sandbox_proxy_socket when it ends).
struct SandboxNetwork {
  std::vector<std::string> bwrap_args;
  std::vector<std::string> init_args;
};
SandboxNetwork sandbox_network(std::string_view sandbox_key);

// The proxy variables of a sandboxed command, as name and value: HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and their lower-case forms pointing at the bridge, NO_PROXY and no_proxy empty. The
// environment a sandbox gets drops any variable of these names it would inherit.
const std::vector<std::pair<std::string, std::string>>& sandbox_proxy_env();

}  // namespace sandbox
