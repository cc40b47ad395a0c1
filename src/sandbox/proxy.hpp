#pragma once
// The command sandboxes' side of the program's forwarding proxy (net/forward_proxy.hpp): which
// addresses a sandbox may reach, the upstream proxy of the settings, and the one proxy of the
// program, started on first need, with an entrance for each sandbox (a socket that only that
// sandbox reaches, and so a share of the proxy's connections of its own).
//
// The proxy's sockets live in a folder of the process, `zelvik-net-PID`, under $XDG_RUNTIME_DIR
// when it is writable and the temporary folder otherwise, while an entrance has its name there:
// a sandbox's goes once the sandbox is up (unlink_sandbox_proxy_socket), and the folder goes when
// it holds none, or when the proxy stops.
// When the proxy starts it removes the folders of that name left by processes of this user that
// are gone (a `kill -9` skips the stop); a live process's folder, or another user's, stays.
//
// Safe for concurrent access from any thread: the program's proxy and its entrances are started and
// handed out under a mutex.
//
// Not for other modules: they go through sandbox.hpp.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace sandbox {

// The proxy's decision on one address a destination resolved to: why it is refused, or nothing
// when the proxy may connect to it. Refused: every address the web tools' guard refuses
// (loopback, private, link-local, shared, the SIIT and NAT64 forms of those, metadata addresses,
// multicast, reserved), and every address on the networks of this machine's own interfaces: their
// addresses, every neighbour within an address's prefix (a local network on public addresses
// too) or within the prefix of a route without a gateway (a device route, in any table; not one
// through a point-to-point link, which leads through its peer as through a gateway) and the peer
// of a point-to-point link. A prefix wider than a local network's (an IPv4 /8, an IPv6 /16: a
// default route, a full-tunnel VPN's /1 routes) is the internet and counts for no neighbours. Read
// as it decides (so an address or
// route added a moment ago counts), in each form that reaches it (itself, and its IPv4-mapped,
// NAT64 and 6to4 forms).
// The refusal reads "目标地址不允许访问: {address}".
std::optional<std::string> sandbox_proxy_refusal(std::string_view address, int port);

// The upstream of the settings: the configured proxy when it is enabled and its address is set
// (an address without a scheme is an HTTP one), its no-proxy list not applied: every
// connection of a sandbox goes through it. A change of the settings file counts from the next
// call after its write.
std::optional<net::Proxy> configured_upstream_proxy();

// The socket only this sandbox reaches, to bind into it: every connection accepted there (or on
// the listener the sandbox hands over through it) counts toward this key's own share (64 at once,
// 8 of them kept for it whatever the others hold; the proxy holds 512 in all, fewer when the
// process may open fewer descriptors). Starts the program's proxy on first need; the same key again gives
// the same socket. Nothing when the proxy cannot start or the key is not 1 to 64 of
// [A-Za-z0-9_.-] (nor "." or ".."): the sandbox then has no network.
std::optional<std::filesystem::path> sandbox_proxy_socket(std::string_view sandbox_key);
// That sandbox ended: its socket removed, its open connections ended, and the folder with them
// once it holds no name. An unknown key: nothing.
void release_sandbox_proxy_socket(std::string_view sandbox_key);
// That sandbox holds its entrance by its own mount now: the socket's name goes (connections made
// through the mount still arrive), and the folder with it once it holds no name, so a program
// killed outright leaves no folder behind. The next entrance makes the folder again.
void unlink_sandbox_proxy_socket(std::string_view sandbox_key);
// The one entrance every caller without a key of its own shares: its share is the whole proxy.
std::optional<std::filesystem::path> program_proxy_socket();
// The open connections of a sandbox's entrance (of the shared one for an empty key).
std::size_t sandbox_proxy_connections_for_testing(std::string_view sandbox_key);

// Removes the folders `zelvik-net-PID` directly in `base` that belong to this user and whose
// process is gone (the proxy does it when it starts); returns how many it removed.
std::size_t remove_dead_proxy_folders(const std::filesystem::path& base);

}  // namespace sandbox
