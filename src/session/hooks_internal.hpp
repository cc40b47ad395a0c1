#pragma once
// What the session store asks of the modules above it, through the hooks they set (hooks.cpp):
// a role's title, the persona and memory rebuilds, and the checks of a role's and a session's id.
// Not for other modules.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace session::detail {

// Title of a role's default session ("{emoji} {name}"), set by the role store when it exists.
using CharacterTitleLookup = std::function<std::optional<std::string>(std::string_view)>;
CharacterTitleLookup character_title_hook();
std::function<core::Status()> persona_rebuilder();
std::function<void(std::string_view)> character_memory_rebuilder();

// "聊天对象 ID 不能为空" for an empty id, "聊天对象未找到: {id}" for one the role store does not have.
core::Status check_character_id(std::string_view id);
// The id of an existing session as given: "会话 ID 不合法", "会话不存在: {id}".
core::Status check_existing_session_id(std::string_view id);

}  // namespace session::detail
