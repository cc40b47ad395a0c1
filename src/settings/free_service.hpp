#pragma once
// The maker's free-model service, the route of last resort for the general tier.

#include <string>

namespace settings {

// Its base address (https, path "/v1") and the signing key it verifies requests with:
// ZELVIK_FREE_API_BASE_URL and ZELVIK_FREE_API_SIGNING_KEY of the environment, else the values the
// build was given. Without an https address and a key the service is not configured, and nothing
// is sent to it.
struct FreeService {
  std::string base_url;
  std::string host;  // lower-case host of base_url; empty when the address is not https
  std::string signing_key;
  bool configured() const { return !host.empty() && !signing_key.empty(); }
};
FreeService free_service();

}  // namespace settings
