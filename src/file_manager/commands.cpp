/*
 * Fills the command table with the file-manager commands, each row tying a command name and its
 * argument names to the function that carries it out. The functions come from files.hpp, so a new
 * command needs a body there and a row here.
 */
#include "file_manager/commands.hpp"

#include "core/commands.hpp"
#include "file_manager/files.hpp"

namespace file_manager {

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "list_directory_entries", {"path"}, list_directory_entries_cmd);
  core::add_sync(t, "create_directory_cmd", {"path", "name"}, create_directory_cmd);
  core::add_sync(t, "create_file_cmd", {"path", "name"}, create_file_cmd);
  core::add_sync(t, "import_files_cmd", {"path", "sourcePaths"}, import_files_cmd);
  core::add_sync(t, "save_pasted_image_cmd", {"base64Data", "mimeType"}, save_pasted_image);
  core::add_sync(t, "read_image_thumbnail_cmd", {"path"}, read_image_thumbnail);
  core::add_sync(t, "delete_entry_cmd", {"path"}, delete_entry_cmd);
  core::add_sync(t, "rename_entry_cmd", {"path", "newName"}, rename_entry_cmd);
  core::add_sync(t, "read_file_content", {"path"}, read_file_content_cmd);
}

}  // namespace file_manager
