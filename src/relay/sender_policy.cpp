#include "relay/sender_policy.hpp"

namespace relay {

// Written after the stored record's own fields, each left out while unset.
ZV_RECORD(SenderPolicy,
          opt("allowed_senders", &Self::allowed_senders, core::kOmitIfEmpty),
          opt("other_senders", &Self::other_senders, core::kOmitIfNone),
          opt("remote_agent", &Self::remote_agent, core::kOmitIfNone),
          opt("tool_policy", &Self::tool_policy, core::kOmitIfNone))

}  // namespace relay
