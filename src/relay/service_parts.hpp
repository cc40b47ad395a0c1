#pragma once
// What the relay's command files (onboarding, starts, bindings, WeChat login, senders) share:
// address parts, the sender id check, and the platform a page's channel word names.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "relay/platform.hpp"

namespace relay {

core::Json opt_json(const std::optional<std::string>& s);
// host:port of an address, for "the same host" checks; empty when it does not parse.
std::string url_host(const std::string& url);
// The address without its query or user part, for showing.
std::string strip_query(const std::string& url);

// The row of a channel word as the platform-wide commands take it: exactly a row's key.
core::Result<const PlatformRow*> channel_platform(const std::string& channel);

core::Status check_sender_ids(const std::vector<std::string>& ids);

}  // namespace relay
