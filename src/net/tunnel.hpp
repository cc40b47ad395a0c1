#pragma once
// A raw TCP connection opened through a proxy, for callers that carry bytes of their own over it
// (the command sandboxes' forwarding proxy uses the user's proxy this way).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http.hpp"

namespace net {

// Connects to host:port through `proxy` (HTTP CONNECT, or the SOCKS handshake for socks4(a)
// and socks5(h) addresses) and hands over the connected descriptor, which the caller closes.
// A SOCKS proxy that resolves names on this side connects to `pinned_address` when given (the
// address the caller checked), never to another answer for the name. An HTTPS proxy (TLS to the
// proxy itself) cannot hand over a plain descriptor: error. Errors: the library's text, the
// proxy's credentials never in it.
core::Result<int> open_proxy_tunnel(const Proxy& proxy, std::string_view host, int port,
                                    std::chrono::milliseconds connect_timeout,
                                    const std::optional<std::string>& pinned_address = std::nullopt);

}  // namespace net
