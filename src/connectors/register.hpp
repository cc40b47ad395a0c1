#pragma once
// Puts the real platform connectors into the relay's registry (Feishu, DingTalk and WeChat), and
// the WeChat media tools into the agent's tool table.

namespace connectors {

void register_connectors();

}  // namespace connectors
