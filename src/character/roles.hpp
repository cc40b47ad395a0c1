#pragma once
// Changes to the role list: creating, updating, deleting (to the bin, then for good), restoring
// and ordering roles. The page's commands bind these functions; other modules call them directly.
//
// Safe for concurrent access from any thread: every change holds the role store's write lock from
// its load to its save.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/store.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace character {

struct CreateCharacterRequest : CharacterConfig {
  std::string tool_permission_word;  // `tool_permission`: any word, read leniently
  static const core::RecordDesc& record();
};

// Any of the role's own fields, for the role named by character_id. Its id, its place in the
// order, its last heartbeat, its default session and its deletion time are not set by an update.
struct UpdateCharacterRequest {
  std::string character_id;
  std::optional<std::string> tool_permission;  // any text: see parse_tool_permission
  core::Changes<CharacterConfig> changes;
  static const core::RecordDesc& record();
};

// Trim + lower-case; "all", "read_only", "none" are recognised, anything else is inherit.
ToolPermission parse_tool_permission(std::string_view text);
// The id a new role gets from its name (before the clash check).
std::string derive_character_id(std::string_view name);

// The roles not deleted, and those in the bin, in store order.
core::Result<core::Json> list_characters_cmd();
core::Result<core::Json> list_deleted_characters_cmd();
// A new role at the end of the order, with its soul and memory files.
core::Result<CharacterConfig> create_character_cmd(const CreateCharacterRequest& req);
core::Result<CharacterConfig> update_character_cmd(const UpdateCharacterRequest& req);
// To the bin (disabled), and back (enabled). The default role cannot be deleted.
core::Status delete_character_cmd(std::string_view id);
core::Status restore_character_cmd(std::string_view id);
// Out of the store, and its folder once no role of that id is left.
core::Status permanently_delete_character_cmd(std::string_view id);
// Deletes for good the roles that have been in the bin for over 30 days; how many there were.
core::Result<std::uint32_t> cleanup_expired_characters_cmd();
// Each listed role gets its index in the list as its sort order.
core::Status reorder_characters_cmd(const std::vector<std::string>& ordered_ids);

}  // namespace character
