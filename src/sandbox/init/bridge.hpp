#pragma once
// The sandbox init's bridge from the sandbox's own loopback to the program's proxy: it listens on
// 127.0.0.1:PORT and hands that listener over to the proxy through the proxy's Unix socket
// (as net/forward_proxy.hpp describes), so the proxy takes each of the sandbox's connections itself, with
// nothing carrying bytes between them. The connection it went through stays open while the init
// lives: the proxy closes the listener when it ends.

#include <string>

namespace sandbox_init {

class Bridge {
 public:
  // Without a listener (the port taken, no loopback) or a proxy that takes it, the sandbox has
  // no network.
  Bridge(std::string socket_path, int port);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Closes its connection to the proxy (in a child that must not hold it).
  void close_listener();

 private:
  int control_ = -1;
};

}  // namespace sandbox_init
