#pragma once
// Absolute URLs parsed the way browsers do (the WHATWG rules that matter for our addresses):
// lower-case scheme, authority of the special schemes with host checks, IPv4 forms, default
// ports dropped, dot segments resolved and the path percent-encoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace net {

struct Url {
  std::string scheme;  // lower case, without ':'
  bool special = false;
  std::string username;
  std::string password;
  std::string host;                  // lower-cased ASCII host, IPv4 dotted, IPv6 in brackets
  std::optional<std::uint16_t> port; // none when absent or the scheme's default
  std::string path;                  // "/..." for special schemes; the opaque rest otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string serialize(bool with_query = true, bool with_fragment = true) const;
};

// Fails for relative references and malformed addresses; the message is for logs only, callers
// show their own fixed text.
core::Result<Url> parse_url(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX, so that the
// text stays one path segment or query value whatever it holds.
std::string percent_encode_component(std::string_view text);

// application/x-www-form-urlencoded as browsers write it: a blank as "+", letters, digits and
// "*-._" kept, every other byte as %XX. The pairs form joins "name=value" with "&".
std::string form_encode(std::string_view text);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace net
