/*
 * Judges peer addresses in two stages that share one question, whether the configured base URL is
 * loopback. check_peer_url looks at the text of a URL before any connection, and the filter from
 * peer_filter_for looks at the address it is handed for a connection. The first stage does not
 * resolve names or reject private ranges, so those are left to the filter. The client and
 * WebSocket builders put that filter into their options.
 */
#include "connectors/peer.hpp"

#include <fmt/format.h>

#include <cctype>

#include "core/strings.hpp"
#include "net/address_guard.hpp"
#include "net/url.hpp"
#include "relay/http.hpp"
#include "relay/text.hpp"

namespace connectors {

namespace {

bool is_loopback_address(std::string_view a) {
  if (a.starts_with("::ffff:")) a.remove_prefix(7);
  return a == "::1" || a.starts_with("127.");
}

// Takes the host as a URL writes it, with brackets around IPv6, as well as the bare form.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || is_loopback_address(host);
}

// Form-encoded query text: "+" is a blank, %XX a byte (a malformed escape stays as written).
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // "%41" becomes stoi("41", 16) = 65, the letter A; the loop's own step then passes the
      // percent sign.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> query_value(std::string_view url, std::string_view name) {
  auto u = net::parse_url(url);
  if (!u || !u->query) return std::nullopt;
  for (const auto& part : core::split(*u->query, "&")) {
    const auto eq = part.find('=');
    // Names are compared after decoding. Without "=" the whole part is the name and its value is
    // the empty string, which differs from no match at all.
    if (form_decode(std::string_view(part).substr(0, eq)) != name) continue;
    return eq == std::string::npos ? std::string() : form_decode(std::string_view(part).substr(eq + 1));
  }
  return std::nullopt;
}

bool is_loopback_base(std::string_view base_url) {
  auto u = net::parse_url(base_url);
  return u && is_loopback_host(u->host);
}

PeerFilter peer_filter_for(std::string_view base_url) {
  const bool loopback_ok = is_loopback_base(base_url);
  // The answer is captured as a bool, so the filter does not depend on the base_url view staying
  // alive.
  return [loopback_ok](const std::string& address, int) {
    return net::is_public_address(address) || (loopback_ok && is_loopback_address(address));
  };
}

core::Status check_peer_url(std::string_view url, std::string_view secure, std::string_view base_url,
                            std::string_view what) {
  auto u = net::parse_url(url);
  const std::string shown = relay::redact_urls(url);
  if (!u) return core::fail(fmt::format("{}地址无效: {}", what, shown));
  const bool loopback_ok = is_loopback_base(base_url);
  const std::string plain = secure == "wss" ? "ws" : "http";
  const bool scheme_ok = u->scheme == secure || (loopback_ok && u->scheme == plain);
  // A user name or password in the URL is refused even with a loopback base.
  if (!scheme_ok || !u->username.empty() || !u->password.empty())
    return core::fail(fmt::format("{}地址不安全: {}", what, shown));
  if (is_loopback_host(u->host) && !loopback_ok) return core::fail(fmt::format("{}地址不允许访问: {}", what, shown));
  return {};
}

core::Result<net::HttpClient> platform_http_client(std::uint32_t timeout_secs, std::string_view base_url) {
  ZV_TRY(c, relay::build_relay_http_client(timeout_secs));
  net::HttpOptions o = c->options();
  // Through a proxy the connection shown would be the proxy's, which may well be private.
  if (!o.proxy) o.peer_filter = peer_filter_for(base_url);
  return net::HttpClient(std::move(o));
}

net::WsOptions ws_options_for(std::string_view base_url) {
  net::WsOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  o.peer_filter = peer_filter_for(base_url);
  return o;
}

}  // namespace connectors
