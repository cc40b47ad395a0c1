#pragma once
// The network of the command sandboxes. Every sandbox has a network namespace of its own (no
// host loopback listener, abstract Unix socket or local-network address is reachable from it);
// a command sandbox reaches the outside only through the program's forwarding proxy
// (agent/sandbox_proxy.hpp). The proxy listens on a Unix socket that is bound into the sandbox at
// a fixed path; inside, our relay (`zelvik-net-relay`, started before the line's shell) listens on
// 127.0.0.1:3128 of the sandbox's own loopback and carries each connection to that socket, and
// the proxy variables point at it. A program that ignores the proxy variables has no network
// inside.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/sandbox_proxy.hpp"

namespace agent {

// Inside a command sandbox: where the proxy's socket is bound, and the relay's loopback port.
inline constexpr std::string_view kSandboxProxySocket = "/tmp/.zelvik-net/proxy.sock";
inline constexpr int kSandboxProxyPort = 3128;

// What a command sandbox adds for its network: `bwrap_args` go among bubblewrap's options after
// its mounts (the bind of the proxy's socket), `command_prefix` before the line's shell (the
// relay). Both empty when the proxy or the relay cannot be had: the sandbox then has no network.
// The program's proxy is started here on first need (the background thread `zv-net-proxy`,
// stopped with the others at exit).
struct SandboxNetwork {
  std::vector<std::string> bwrap_args;
  std::vector<std::string> command_prefix;
};
SandboxNetwork sandbox_network();

// The proxy variables of a sandboxed command, as name and value: HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and their lower-case forms pointing at the relay, NO_PROXY and no_proxy empty. The
// environment a sandbox gets drops any variable of these names it would inherit.
const std::vector<std::pair<std::string, std::string>>& sandbox_proxy_env();

// The relay executable: the one set below, else ZELVIK_NET_RELAY, else `zelvik-net-relay`
// beside this program.
std::filesystem::path sandbox_relay_path();
void set_sandbox_relay_path(std::filesystem::path path);

}  // namespace agent
