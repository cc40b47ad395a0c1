#pragma once
// What the relay's command files (onboarding, starts, bindings, WeChat login, senders) share: the
// stored sections' parts, address parts, the texts of a bot not set up yet, the sender id check.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "relay/stores.hpp"

namespace relay {

core::Json opt_json(const std::optional<std::string>& s);
std::optional<AppSectionConfig>& app_section(RemoteChatStore& s, const std::string& p);
bool app_configured(const std::optional<AppSectionConfig>& s);
// host:port of an address, for "the same host" checks; empty when it does not parse.
std::string url_host(const std::string& url);
// The address without its query or user part, for showing.
std::string strip_query(const std::string& url);

struct PlatformStartTexts {
  const char* missing;
  const char* incomplete;
  const char* secret_unreadable;
};
PlatformStartTexts start_texts(const std::string& p);

core::Status check_sender_ids(const std::vector<std::string>& ids);

}  // namespace relay
