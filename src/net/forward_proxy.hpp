#pragma once
// A forwarding HTTP proxy on Unix sockets, for clients that have no other way out (the command
// sandboxes reach the network only through it). It speaks HTTP CONNECT and plain-HTTP forwarding
// (absolute-form requests, sent on in origin form with `Connection: close`).
//
// It resolves every destination itself and asks the caller's refusal rule about each address the
// name resolves to: one refused address refuses the destination (403 and the rule's reason), and
// the connection then goes to a checked address, so the name cannot resolve differently on the
// way. A name that does not resolve here is refused as well (403): an upstream proxy never sees a
// name unchecked. With an upstream, every connection goes through it, and it is asked for the
// checked address, never for the name.
//
// The proxy listens on entrances, one socket each, opened and closed while it serves. Each
// entrance has a share of the connections of its own: a client that holds its whole share keeps
// no connection from another entrance. A connection that has not sent its whole request head
// within the head limit is dropped (408). Each connection runs on a thread of its own, which moves
// the bytes between kernel buffers (`splice`) without copying them through the program.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http.hpp"

namespace net {

// A destination as a request names it: CONNECT's "host:port" ("[v6]:port"), or the host and port
// of an absolute http URL. Nothing when malformed (no port, a port outside 1..65535, an empty
// host, stray brackets).
struct ProxyDestination {
  std::string host;  // without brackets
  int port = 0;
};
std::optional<ProxyDestination> parse_proxy_authority(std::string_view authority);

class ForwardProxy {
 public:
  // Why the proxy must not connect to this address (the text the client gets with 403), or
  // nothing when it may. Called from the connections' threads.
  using Refusal = std::function<std::optional<std::string>(std::string_view address, int port)>;
  struct Options {
    Refusal refusal;  // none: every address is refused
    // The upstream proxy of a connection, asked once per connection; none: connect directly.
    std::function<std::optional<Proxy>()> upstream;
    std::size_t entrance_share = 64;    // one entrance's connections at once; past it that entrance gets 503
    std::size_t max_connections = 512;  // all entrances together, lowered to what the descriptor limit allows
    std::chrono::milliseconds head_limit{std::chrono::seconds(5)};  // for the whole request head
    std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
  };
  explicit ForwardProxy(Options options);
  ~ForwardProxy();  // ends every connection and removes the entrances' sockets
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // Listens on `socket_path` (its folder must exist; an old socket there is replaced) as the
  // entrance `key`, whose share is `share` connections (none: the options' entrance_share).
  // Connections wait there until serve() takes them. Error: the key is open already, or the
  // socket could not be made.
  core::Result<void> open_entrance(const std::string& key, const std::filesystem::path& socket_path,
                                   std::optional<std::size_t> share = std::nullopt);
  // Removes the entrance's socket and ends its connections; false for a key that is not open.
  bool close_entrance(std::string_view key);

  // Accepts on every entrance on the caller's thread until the token asks it to stop; every
  // connection is ended and its thread joined before it returns.
  void serve(std::stop_token stop);

  std::size_t live_connections() const;
  std::size_t live_connections(std::string_view key) const;
  std::size_t max_connections() const;  // after the descriptor limit

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace net
