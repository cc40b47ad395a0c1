#pragma once
// The agent's commands: approvals, clarification answers, the file-access policy and the
// allow-list preview.

#include "core/commands.hpp"

namespace agent {

void register_commands(core::CommandTable& table);

}  // namespace agent
