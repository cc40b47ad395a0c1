#pragma once
// What the TLS of the HTTP and WebSocket clients takes from its surroundings: the certificate
// authorities they trust. The program runs on the empty one (the system's authorities); a test
// installs the file of its throw-away authority, and in a test run of the program
// (ZELVIK_TEST_COMMANDS=1) the test module may name one. Each client made reads the one installed
// then; nothing in the settings reaches it.

#include <memory>
#include <string>

namespace net {

struct TlsEnv {
  // A PEM file of the authorities trusted in place of the system's; empty: the system's.
  std::string ca_file;
};

void install_tls_env(TlsEnv env);
// The one installed now (an empty one before any install).
std::shared_ptr<const TlsEnv> tls_env();

}  // namespace net
