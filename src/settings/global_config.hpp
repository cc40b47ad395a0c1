#pragma once
// The settings page's view of config.toml and its update of it.
//
// Safe for concurrent access from any thread: an update holds one mutex from its read to its write.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "settings/config.hpp"
#include "settings/pet_agents.hpp"

namespace settings {

// What get_global_config shows for a stored service key; an update carrying it keeps the key.
inline constexpr const char* kSecretMask = "********";

// The allow-list rule: trimmed, blank and over-512-character entries dropped, repeats dropped,
// at most 200 kept.
std::vector<std::string> normalize_command_list(const std::vector<std::string>& commands);
// The sandbox's extra variable names: trimmed, only letters, digits and `_` (not starting with a
// digit), at most 128 bytes, repeats dropped, at most 100 kept.
std::vector<std::string> normalize_env_names(const std::vector<std::string>& names);

struct NormalizedApprovalMode {
  std::string mode;  // "auto_all" or "auto_read"
  bool auto_allow_all_commands = false;
};
// Trimmed and ASCII lower-cased "auto_all" gives ("auto_all", true); anything else
// ("auto_read", the given flag). Settings saves pass through it, and so does the allow-list
// preview.
NormalizedApprovalMode normalize_approval_mode(std::string_view mode, bool auto_allow_all_commands);

struct UpdateMemoryStrategyConfigRequest {
  core::Changes<MemoryStrategyConfig> changes;
  static const core::RecordDesc& record();
};

struct UpdateNetworkProxyConfigRequest {
  core::Changes<NetworkProxyConfig> changes;
  static const core::RecordDesc& record();
};

struct UpdateThinkingConfigRequest {
  core::Changes<ThinkingConfig> changes;
  static const core::RecordDesc& record();
};

// The page's one flat update: the general section's fields and the agent section's (but for its
// compaction model), the nested sections as updates of their own.
struct UpdateGlobalConfigRequest {
  core::Changes<GeneralConfig> general;
  core::Changes<AgentSection> agent;
  std::optional<UpdateMemoryStrategyConfigRequest> memory_strategy;
  std::optional<UpdateNetworkProxyConfigRequest> network_proxy;
  std::optional<UpdateThinkingConfigRequest> thinking;
  std::optional<std::vector<PetAgentItem>> pet_agents;  // the page's form of the pet agents
  // A masked or empty key keeps the stored one, so clearing is asked for by these flags.
  std::optional<bool> clear_tavily_api_key;
  std::optional<bool> clear_jina_api_key;
  static const core::RecordDesc& record();
};

// The settings as the page shows them: values in their bounds, service keys masked.
core::Json get_global_config();
// Merges the update into config.toml: values are brought into their bounds and normalised, and
// an enabled proxy must be valid. A file that could not be read is never written over; a broken
// one is kept aside first.
core::Status update_global_config(UpdateGlobalConfigRequest req);

}  // namespace settings
