/*
 * Declares the call that registers the scheduler's commands; CommandTable stays forward-declared.
 */
#pragma once

namespace core {
class CommandTable;
}

namespace scheduler {

void register_commands(core::CommandTable& table);

}  // namespace scheduler
