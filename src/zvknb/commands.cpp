/*
 * Makes the notebook export callable by name, with its arguments under "req".
 */
#include "zvknb/commands.hpp"

#include "core/commands.hpp"
#include "zvknb/zvknb.hpp"

namespace zvknb {

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "export_session_zvknb", {"req"}, export_session_zvknb_cmd);
}

}  // namespace zvknb
