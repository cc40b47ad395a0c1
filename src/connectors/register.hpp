#pragma once
// Puts the real platform connectors into the relay's registry (Feishu and DingTalk; the platforms
// without one answer the relay's "not supported" text).

namespace connectors {

void register_connectors();

}  // namespace connectors
