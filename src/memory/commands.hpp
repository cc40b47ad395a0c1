/*
 * Declares the call that adds the memory commands to a table.
 */
#pragma once

namespace core {
class CommandTable;
}

namespace memory {

void register_commands(core::CommandTable& table);

}  // namespace memory
