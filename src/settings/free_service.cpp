/*
 * Collects the address, host and signing key of the free service, preferring values given at run
 * time over those of the build.
 */
#include "settings/free_service.hpp"

#include <cstdlib>
#include <string_view>

#include "core/launch_env.hpp"
#include "net/url.hpp"

#ifndef ZELVIK_FREE_SIGNING_KEY
#define ZELVIK_FREE_SIGNING_KEY ""
#endif
#ifndef ZELVIK_FREE_BASE_URL
#define ZELVIK_FREE_BASE_URL "https://free-api.zelvik.app/v1"
#endif

namespace settings {

FreeService free_service() {
  auto from_env = [](const char* name, const char* fallback) {
    // An empty variable counts as unset here and gives way to the fallback.
    const char* v = std::getenv(name);
    return std::string(v && *v ? v : fallback);
  };
  FreeService s;
  s.base_url = from_env("ZELVIK_FREE_API_BASE_URL", ZELVIK_FREE_BASE_URL);
  while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
  s.signing_key = core::launch_secret("ZELVIK_FREE_API_SIGNING_KEY").value_or(ZELVIK_FREE_SIGNING_KEY);
  // For other schemes or an address that does not parse, host stays empty and configured() is
  // false.
  if (auto url = net::parse_url(s.base_url); url && url->scheme == "https") s.host = url->host;
  return s;
}

}  // namespace settings
