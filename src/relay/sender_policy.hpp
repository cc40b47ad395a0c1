#pragma once
// Who may talk to a bot, as remote_chat.toml's sections and the role bindings keep it.

#include <optional>
#include <string>
#include <vector>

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
};

// The same fields in a stored record, and their rows in its record declaration.
#define ZV_RELAY_SENDER_FIELDS                \
  std::vector<std::string> allowed_senders;   \
  std::optional<std::string> other_senders;   \
  std::optional<bool> remote_agent;           \
  std::optional<std::string> tool_policy;

#define ZV_RELAY_SENDER_ROWS                                              \
  opt("allowed_senders", &Self::allowed_senders, core::kOmitIfEmpty),     \
      opt("other_senders", &Self::other_senders, core::kOmitIfNone),      \
      opt("remote_agent", &Self::remote_agent, core::kOmitIfNone),        \
      opt("tool_policy", &Self::tool_policy, core::kOmitIfNone)

template <class T>
SenderPolicy policy_of(const T& t) {
  return SenderPolicy{t.allowed_senders, t.other_senders, t.remote_agent, t.tool_policy};
}

}  // namespace relay
