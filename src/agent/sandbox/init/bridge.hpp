#pragma once
// The sandbox init's bridge from the sandbox's own loopback to the program's proxy: each TCP
// connection accepted on 127.0.0.1:PORT is carried to the proxy's Unix socket, bytes moved as
// they come in both directions, one poll for all of them (the init's own loop).

#include <poll.h>

#include <cstddef>
#include <list>
#include <string>
#include <vector>

namespace sandbox_init {

class Bridge {
 public:
  // Listens on 127.0.0.1:port; without a listener (the port taken, no loopback) the bridge stays
  // idle and the sandbox has no network.
  Bridge(std::string socket_path, int port);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int listener() const { return listener_; }
  // Adds the descriptors it waits on; handle() then reads the same entries back.
  void add_polls(std::vector<pollfd>& fds);
  void handle(const std::vector<pollfd>& fds, std::size_t first);
  // Closes the listener (in a child that must not hold it).
  void close_listener();

 private:
  // One connection: bytes read from one side wait in its buffer until the other side takes them.
  struct Pair {
    int fd[2] = {-1, -1};      // the client's TCP connection, the proxy's socket
    std::vector<char> buf[2];  // read from fd[i], to be written to fd[1 - i]: [off, off + len)
    std::size_t off[2] = {0, 0};
    std::size_t len[2] = {0, 0};
    bool eof[2] = {false, false};
    bool shut[2] = {false, false};  // fd[1 - i]'s sending ended after eof[i]
    // fd[i] takes nothing more (it was reset or closed): what is on its way to it is dropped,
    // while what it sent before still goes to the other side (the proxy's 503 before its close).
    bool gone[2] = {false, false};
  };
  bool step(Pair& p, const pollfd* fds);
  void accept_one();

  std::string socket_path_;
  int listener_ = -1;
  std::list<Pair> pairs_;
};

}  // namespace sandbox_init
