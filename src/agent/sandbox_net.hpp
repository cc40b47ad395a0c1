#pragma once
// The network of the command sandboxes. Every sandbox has a network namespace of its own (no
// host loopback listener, abstract Unix socket or local-network address is reachable from it);
// a command sandbox reaches the outside only through the program's forwarding proxy. The proxy
// listens on a Unix socket that is bound into the sandbox at a fixed path; inside, the sandbox's
// init bridges 127.0.0.1:3128 of the sandbox's own loopback to that socket, and the proxy
// variables point at it (sandbox/network.hpp). A program that ignores the proxy variables has no
// network inside.
//
// The proxy speaks HTTP CONNECT and plain-HTTP forwarding (absolute-form requests, sent on as
// origin-form with `Connection: close`). It resolves each destination itself and refuses it,
// with 403 and the refused address, when any address it resolves to is one the web tools'
// guard refuses (loopback, private, link-local, shared, the SIIT and NAT64 forms of those,
// metadata addresses, multicast, reserved); it then connects to the checked address, so a name
// cannot resolve differently on the way. With the user's proxy enabled in the settings every
// connection goes through that proxy (HTTP CONNECT or SOCKS), still checked here first.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/http.hpp"

namespace agent {

// The proxy's decision on one address a destination resolved to: why it is refused, or nothing
// when the proxy may connect to it. The refusal reads "目标地址不允许访问: {address}".
std::optional<std::string> sandbox_proxy_refusal(std::string_view address, int port);

// A destination as a request names it: CONNECT's "host:port" ("[v6]:port"), or the host and port
// of an absolute http URL. Nothing when malformed (no port, a port outside 1..65535, an empty
// host, stray brackets).
struct ProxyDestination {
  std::string host;  // without brackets
  int port = 0;
};
std::optional<ProxyDestination> parse_proxy_authority(std::string_view authority);

// The forwarding proxy on a Unix socket. serve() runs its accept loop on the caller's thread
// until the token asks it to stop; each connection runs on a thread of its own, all of them
// ended and joined before serve() returns.
class SandboxProxy {
 public:
  struct Options {
    // The upstream proxy of a connection, asked once per connection; none: connect directly.
    std::function<std::optional<net::Proxy>()> upstream;
    std::size_t max_connections = 256;  // past it: 503
    std::chrono::milliseconds head_limit{std::chrono::seconds(30)};  // for the request head to arrive
    std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
  };
  // Listens on `socket_path` (its folder must exist; an old socket there is replaced).
  static core::Result<std::unique_ptr<SandboxProxy>> listen(const std::filesystem::path& socket_path, Options options);
  ~SandboxProxy();
  SandboxProxy(const SandboxProxy&) = delete;
  SandboxProxy& operator=(const SandboxProxy&) = delete;

  void serve(std::stop_token stop);
  const std::filesystem::path& socket_path() const { return path_; }
  std::size_t live_connections() const { return live_.load(); }

  struct Impl;

 private:
  SandboxProxy(std::filesystem::path path, int fd, Options options);
  std::filesystem::path path_;
  int listen_fd_;
  Options options_;
  std::atomic<std::size_t> live_{0};
};

// The upstream of the settings: the configured proxy when it is enabled and its address is set
// (an address without a scheme is an HTTP one), its no-proxy list not applied: every
// connection of a sandbox goes through it.
std::optional<net::Proxy> configured_upstream_proxy();

// The program's proxy (the background thread `zv-net-proxy`, stopped with the others at exit),
// started on first need: the path of its socket, or nothing when it cannot start.
std::optional<std::filesystem::path> program_proxy_socket();

// For tests only: loopback ports on 127.0.0.1 (that address alone, not ::1, a mapped form or a
// name) the proxy lets through, so a test reaches its own stand-in for an outside server.
namespace sandbox_net_testing {
void allow_loopback_port(int port);
void clear_loopback_ports();
}  // namespace sandbox_net_testing

}  // namespace agent
