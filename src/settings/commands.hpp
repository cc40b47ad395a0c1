#pragma once
// The page's commands of settings, providers, tiers and the proxy self-test; their bodies are
// declared in global_config.hpp, provider_edits.hpp and proxy_check.hpp.

#include "core/commands.hpp"

namespace settings {

void register_commands(core::CommandTable& table);

}  // namespace settings
