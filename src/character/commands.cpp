/*
 * Fills the command table with the role, persona and role-file commands, joining each name to the
 * function that answers it. The names in braces are the top-level JSON keys the page sends, and
 * argument errors quote them, so renaming one breaks its callers. They are camelCase, while the
 * fields inside "req" are snake_case, as in "character_id".
 */
#include "character/commands.hpp"

#include "character/persona.hpp"
#include "character/role_files.hpp"
#include "character/roles.hpp"
#include "character/store.hpp"
#include "core/commands.hpp"

namespace character {

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "list_characters_cmd", {}, list_characters_cmd);
  core::add_sync(t, "list_deleted_characters_cmd", {}, list_deleted_characters_cmd);
  // Finds soft-deleted roles as well, so a caller that wants live ones has to look at
  // "deleted_at".
  core::add_sync(t, "get_character_cmd", {"characterId"}, find_character_by_id);
  core::add_sync(t, "create_character_cmd", {"req"}, create_character_cmd);
  core::add_sync(t, "update_character_cmd", {"req"}, update_character_cmd);
  core::add_sync(t, "delete_character_cmd", {"characterId"}, delete_character_cmd);
  core::add_sync(t, "restore_character_cmd", {"characterId"}, restore_character_cmd);
  core::add_sync(t, "permanently_delete_character_cmd", {"characterId"}, permanently_delete_character_cmd);
  core::add_sync(t, "cleanup_expired_characters_cmd", {}, cleanup_expired_characters_cmd);
  // A role's position in this list becomes its new sort_order, counted from 0.
  core::add_sync(t, "reorder_characters_cmd", {"orderedIds"}, reorder_characters_cmd);
  core::add_sync(t, "get_persona_presets", {}, get_persona_presets);

  core::add_sync(t, "get_character_soul_cmd", {"characterId"}, get_character_soul_cmd);
  core::add_sync(t, "update_character_soul_cmd", {"characterId", "content"}, update_character_soul_cmd);
  core::add_sync(t, "get_character_memory_cmd", {"characterId"}, get_character_memory_cmd);
  core::add_sync(t, "update_character_memory_cmd", {"characterId", "content"}, update_character_memory_cmd);
  // The slug is normalized before it names a file, so "My Note!" and "my-note" reach the same
  // entry.
  core::add_sync(t, "get_character_memory_detail_cmd", {"characterId", "slug"}, get_character_memory_detail_cmd);
  core::add_sync(t, "update_character_memory_detail_cmd", {"characterId", "slug", "content"},
                 update_character_memory_detail_cmd);
  core::add_sync(t, "list_character_memory_slugs_cmd", {"characterId"}, list_character_memory_slugs_cmd);
  core::add_sync(t, "delete_character_memory_detail_cmd", {"characterId", "slug"}, delete_character_memory_detail_cmd);
}

}  // namespace character
