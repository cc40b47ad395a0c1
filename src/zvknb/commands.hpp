#pragma once
// The page's notebook command; its body is declared in zvknb.hpp.

namespace core {
class CommandTable;
}

namespace zvknb {

void register_commands(core::CommandTable& table);

}  // namespace zvknb
