#pragma once
// Checks of the addresses a platform hands us: the scheme a peer URL must have and the addresses
// a connection may reach. Loopback (and plain ws/http) only when the configured base URL is
// itself loopback, as in local test set-ups; private, link-local, unique-local and multicast
// addresses never. Also the two small readings every platform's answer takes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/strings.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace connectors {

// The first query pair of that name, form-decoded; none without one.
std::optional<std::string> query_value(std::string_view url, std::string_view name);

bool is_loopback_base(std::string_view base_url);

using PeerFilter = std::function<bool(const std::string& address, int port)>;
PeerFilter peer_filter_for(std::string_view base_url);
// A platform's WebSocket: 15 s to connect, peers checked as for its base.
net::WsOptions ws_options_for(std::string_view base_url);

// secure: "wss" or "https"; the plain counterpart is accepted only with a loopback base.
// Errors name what: "{what}地址不安全: {url without query}".
core::Status check_peer_url(std::string_view url, std::string_view secure, std::string_view base_url,
                            std::string_view what);

// The relay's HTTP client for a call to the platform at base_url, with the peer filter set.
core::Result<net::HttpClient> platform_http_client(std::uint32_t timeout_secs, std::string_view base_url);

// A 2xx status.
inline bool ok_status(int status) { return status >= 200 && status <= 299; }
// A field of an answer trimmed of white space; "" when it is missing.
inline std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(core::trim(*s)) : std::string(); }

}  // namespace connectors
