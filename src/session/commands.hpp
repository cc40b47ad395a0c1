#pragma once
// The page's commands over the session store, session folders and the data folder.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.hpp"
#include "core/error.hpp"

namespace session {

// Title of a role's default session ("{emoji} {name}") from the role store; unset or nullopt
// gives "默认会话 ({role id})".
void set_character_title_lookup(std::function<std::optional<std::string>(std::string_view)> lookup);
// Re-creates the default persona and memory files after the memory folders are cleared.
void set_persona_rebuilder(std::function<core::Status()> rebuild);

// Re-creates one role's memory files (by its folder name) after clear_memory_data_cmd.
void set_character_memory_rebuilder(std::function<void(std::string_view)> rebuild);

void register_commands(core::CommandTable& table);

}  // namespace session
