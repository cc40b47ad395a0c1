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
// The proxy listens on entrances, one socket each, opened and closed while it serves. A client of
// an entrance may hand over a listening TCP socket of its own (kListenerHandOver): the
// proxy then accepts there itself, as another way into that entrance, until that client closes
// its connection or the entrance closes (the sandbox's init hands over its loopback listener, so
// a sandbox's connections come to the proxy with nothing between them). A connection there is
// accepted as soon as it is made, so the thread it wakes is up by the time its request comes;
// one whose first bytes are not there yet waits for them without a thread or a place in the
// share (as many as the entrance's share; past that, it is taken as ever), and is taken once they
// come, or silent, once silent_taken_after has passed.
//
// Each entrance has a share of the connections of its own, and a reserve within it that no other
// entrance can take: an entrance is let past its reserve only while the open entrances' reserves
// (or what each holds, when more), and room for the reserves of entrances yet to open, still fit
// in the whole; so however many connections the others hold, each entrance can open its reserve.
// A connection that has not sent its whole request head within the head limit is dropped (408).
// Connections are taken by threads waiting for them, each of which then carries its connection,
// moving the bytes between kernel buffers (`splice`) without copying them through the program.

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

// What a client of an entrance sends, alone and with one listening TCP socket attached
// (SCM_RIGHTS), to hand that listener over. The sandbox init, which links nothing of the
// program, says the same.
inline constexpr std::string_view kListenerHandOver = "LISTENER\r\n\r\n";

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
    std::size_t entrance_reserve = 8;   // of each share, kept for that entrance whatever the others hold
    std::size_t reserved_for_new = 8;   // entrances yet to open whose reserves are kept as well
    std::size_t max_connections = 512;  // all entrances together, lowered to what the descriptor limit allows
    std::chrono::milliseconds head_limit{std::chrono::seconds(5)};  // for the whole request head
    std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
    // A connection on a handed listener is taken once its first bytes are there, or, silent, once
    // this long has passed; its head limit runs from then.
    std::chrono::milliseconds silent_taken_after{std::chrono::seconds(1)};
  };
  explicit ForwardProxy(Options options);
  ~ForwardProxy();  // ends every connection and removes the entrances' sockets
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // Listens on `socket_path` (its folder must exist; an old socket there is replaced) as the
  // entrance `key`, whose share is `share` connections (none: the options' entrance_share).
  // Connections wait there until serve() takes them. Error: the key is open already, or the
  // socket could not be made.
  //
  // A client that sends kListenerHandOver alone, with one listening TCP socket attached, hands
  // that listener over (4 at most an entrance; anything else attached is refused with 400).
  core::Result<void> open_entrance(const std::string& key, const std::filesystem::path& socket_path,
                                   std::optional<std::size_t> share = std::nullopt);
  // Removes the entrance's socket and ends its connections; false for a key that is not open.
  bool close_entrance(std::string_view key);

  // Serves every entrance until the token asks it to stop (the caller's thread starts the threads
  // that take the connections, and joins them); every connection is ended and its thread joined
  // before it returns.
  void serve(std::stop_token stop);

  std::size_t live_connections() const;
  std::size_t live_connections(std::string_view key) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace net
