/*
 * Registers the memory commands: each line ties the name the page calls and the names of its JSON
 * arguments to the handler that runs it.
 */
#include "memory/commands.hpp"

#include "core/commands.hpp"
#include "memory/entry_commands.hpp"
#include "memory/maintenance.hpp"

namespace memory {

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "get_memory", {"fileName"}, get_memory);
  core::add_sync(t, "list_memories", {}, list_memories);
  // The names stand in the order of the handler's parameters.
  core::add_sync(t, "list_memory_entries_cmd", {"includeDisabled", "limit", "cursor", "characterId"},
                 list_memory_entries_cmd);
  core::add_sync(t, "create_memory_entry_cmd", {"req"}, create_memory_entry_cmd);
  core::add_sync(t, "update_memory_entry_cmd", {"req"}, update_memory_entry_cmd);
  core::add_sync(t, "delete_memory_entry_cmd", {"memoryId"}, delete_memory_entry_cmd);
  // The one command here that goes through add_task.
  core::add_task(t, "force_memory_update_cmd", {"sessionId", "messageContent", "messageRole"}, force_memory_update_cmd);
}

}  // namespace memory
