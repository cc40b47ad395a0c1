#pragma once
// The loopback server's door. Any local user can connect to 127.0.0.1, so connections are
// accepted on a thread of their own, away from the main loop, and each is held there until its
// request head has arrived (within a few seconds). A head carrying the run's token (the page's
// calls and event streams) goes on to the server at once, however many others are held. Every
// other connection counts against a small budget: only a few of them are served at a time (the
// rest wait their turn, in order), and when the budget is full another user's new connection is
// closed at once. Waiting heads are read with MSG_PEEK, so the server reads the whole request
// itself.
//
// Before its head has come, the owner's connection looks like anyone's; what tells them apart is
// who made it. The kernel knows the user of a loopback connection's other end (sock_diag), so the
// connections of this program's own user and those of other users have budgets of their own:
// however many connections another user opens, they only ever crowd out each other. This user's
// connections still sending their head do not count against the small budget, since most of them
// are the page's calls, which all come at once in a burst: many of them are held while their
// heads come, and only past that many does this user's oldest one still sending make room for its
// newest.
//
// Every connection held or handed on is a descriptor. The gate counts those it holds and those it
// handed on until the server lets them go, and takes no new connection while that count is at
// what the process's open-file limit leaves for connections (the rest is kept for the program's
// own files): the others wait in the kernel's queue of the listening socket until one ends,
// instead of being accepted only to be refused.
//
// A connection that has had its answer comes back here for its next request (HTTP keep-alive):
// the server hands it back, and the gate holds it as it holds a new one, idle until its next head
// comes, for a bounded time. Idle it still counts against its user's share and the descriptors,
// and it is the first closed when either needs room. Its peer closing it is seen here too: the
// server's library would not see that between requests, and the socket would sit in CLOSE-WAIT.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace shell::serve {

// The loopback transport's log target.
inline constexpr const char* kTarget = "zelvik_work_lib::serve";

struct GateLimits {
  std::chrono::milliseconds head_timeout{5000};
  // Per origin, connections without the token: waiting for their head, waiting their turn, and
  // being served.
  std::size_t untrusted = 256;
  // Of those, how many the server holds at once.
  std::size_t untrusted_served = 64;
  // This program's own user's connections held while their head comes (the page's calls among
  // them, which go on once their head shows the token).
  std::size_t own_sending = 8192;
  // Connections held and handed on at once, at most; 0: what the open-file limit leaves (see
  // connection_room).
  std::size_t connections = 0;
  // How long one waits its turn to be served.
  std::chrono::milliseconds turn_timeout{30000};
  // How long a connection handed back after its answer waits for its next request.
  std::chrono::milliseconds kept_idle{15000};
};

// Who opened a connection: this program's own user, or another (also when the kernel cannot say).
enum class Origin { Local = 0, Foreign = 1 };

// A request head as far as it has come. Owner: it asks for /invoke with the token as its bearer,
// or for /events with the token in its query.
enum class HeadVerdict { Incomplete, TooLarge, Owner, Other };
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
HeadVerdict judge_head(std::string_view bytes, std::string_view token);
// The length of the request that starts `bytes` (its head and its body of a stated length, or
// none), once its head has all come; 0 when its head does not tell it (a chunked body, a length
// given twice or not a number).
std::size_t request_length(std::string_view bytes);
// Compares a given secret with the expected one in time that depends only on the expected length.
bool same_secret(std::string_view given, std::string_view expected);
// The connections a process with this open-file limit may hold at once: all but what its own
// files need (an eighth of the limit, at least 256), and never less than half of it.
std::size_t connection_room(std::uint64_t open_file_limit);

class ConnectionGate {
 public:
  // Takes a connection the gate let through (any thread): without `counted` it carried the token;
  // with it, it holds a turn of that origin's budget until untrusted_ended. `request_bytes`: the
  // length of its request (request_length), 0 when its head does not tell it.
  using HandOff = std::function<void(int fd, std::optional<Origin> counted, std::size_t request_bytes)>;

  // Listens on 127.0.0.1:port (0 picks a free port) and starts the gate's thread.
  static core::Result<std::unique_ptr<ConnectionGate>> open(std::uint16_t port, std::string token, GateLimits limits,
                                                            HandOff hand_off);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  std::uint16_t port() const;
  // A connection handed on without the token has ended: its turn goes to the next one waiting.
  void untrusted_ended(Origin origin);
  // A connection handed on with the token has ended: its descriptor is free again.
  void owner_ended();
  // A connection handed on has had its whole answer and stays open for its next request (any
  // thread): the gate holds it again until then. `origin`: whose it is when known (one without
  // the token); the gate asks the kernel otherwise. The server still ends what it was handed.
  void keep(core::UniqueFd fd, std::optional<Origin> origin);
  // Ends the thread and closes every connection still held; nothing is handed on afterwards.
  void stop();

  struct Impl;

 private:
  explicit ConnectionGate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::serve
