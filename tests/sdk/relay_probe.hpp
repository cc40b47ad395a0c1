#pragma once
// What the probes of the WebSocket platforms share: the throw-away authority their SDK
// cross-checks serve the platform's fake with and trust.
//   PROBE certs DIR → {"ca","cert","key"}: the authority and the fake's certificate, written to DIR

#include <cstdio>
#include <string_view>

#include "core/json.hpp"
#include "testing/tls.hpp"

// True when the command line was `certs DIR` (the files are written and named on stdout).
inline bool print_probe_certificates(int argc, char** argv) {
  if (argc <= 2 || std::string_view(argv[1]) != "certs") return false;
  auto c = zv_testing::make_test_certificates(argv[2]);
  std::puts(core::Json::object({{"ca", c.ca_file.string()}, {"cert", c.cert_file.string()}, {"key", c.key_file.string()}})
                .dump()
                .c_str());
  return true;
}
