#pragma once
// Who may talk to a bot, as remote_chat.toml's sections and the role bindings keep it: a record
// the stored records take their fields from.

#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace relay {

// The platform user ids listed, and what the others get ("ignore", the default, or "chat":
// answers in chat mode without tools).
struct SenderPolicy {
  std::vector<std::string> allowed_senders;
  std::optional<std::string> other_senders;
  // Agent mode over the relay needs this opt-in on top of the approval policy.
  std::optional<bool> remote_agent;
  // "read_only" (the default) or "approve_all": how an agent turn's tools are held.
  std::optional<std::string> tool_policy;
  static const core::RecordDesc& record();
};

// The policy a stored record keeps (a platform's section, a role's binding).
inline const SenderPolicy& policy_of(const SenderPolicy& stored) { return stored; }

}  // namespace relay
