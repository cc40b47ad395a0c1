#pragma once
// Checked file operations and the file-manager commands' bodies. Every path a user names is
// resolved to its canonical form, checked against the directory policy, and only that form is used.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "file_manager/checked_dirs.hpp"

namespace file_manager {

// The trimmed name when it is exactly one plain path component:
// "名称不能为空", "名称不能包含路径分隔符".
core::Result<std::string> validate_entry_name(std::string_view name);
// An existing, allowed directory; its canonical display path.
core::Result<std::string> check_parent_directory_access(std::string_view dir);
core::Status create_directory_checked(std::string_view parent, std::string_view name);
// A link is removed as a link; a directory tree is removed without following links inside it.
core::Status delete_path_checked(std::string_view path);
core::Status check_copy_paths(const std::filesystem::path& source, const std::filesystem::path& target);
// Copies the folder `source` (an entry of the open folder `source_parent`) to `target` (an entry
// of `target_parent`, made when missing), each level opened relative to the one above it without
// following a link, so a folder swapped for a link during the copy is never read or written
// through. Refuses any link inside the source tree, and a link standing where a folder of the
// copy goes. The two paths name the entries in errors. Folders and files are made with the modes
// of new_folder_mode and copied_file_mode (checked_dirs.hpp).
core::Status copy_dir_recursive(const DirFd& source_parent, const std::filesystem::path& source, const DirFd& target_parent,
                                const std::filesystem::path& target);

// `approved_once`: as for read_file_content, a folder the caller's own approval covered.
core::Result<core::Json> list_directory_entries(std::string_view path, const std::vector<std::filesystem::path>& approved_once = {});
core::Status create_file_checked(std::string_view dir, std::string_view name);
// Files picked by the user in the desktop shell's native open dialog need no further
// confirmation: picked_by_user says whether a canonical source path was chosen there. The page's
// command passes none, so every source must be allowed by the policy. Denied always refuses.
using PickedByUser = std::function<bool(const std::filesystem::path&)>;
core::Result<std::vector<std::string>> import_files(std::string_view dir, const std::vector<std::string>& sources,
                                                    const PickedByUser& picked_by_user = {});
core::Result<std::string> save_pasted_image(std::string_view base64_data, std::string_view mime_type);
core::Result<std::string> read_image_thumbnail(std::string_view path);
core::Result<std::string> rename_entry(std::string_view path, std::string_view new_name);
// `approved_once`: real paths the caller's own approval covered for this read alone, read where
// the policy would ask (never where it refuses).
core::Result<std::string> read_file_content(std::string_view path,
                                            const std::vector<std::filesystem::path>& approved_once = {});

// The commands' bodies: the operations above with their failures prefixed by the action
// ("读取目录失败: {}", ...). Saving a pasted image and reading a thumbnail are bound as they are.
// The listing's reply is written as text (the envelope with the same JSON as list_directory_entries).
core::Result<core::WrittenReply> list_directory_entries_cmd(std::string_view path);
core::Status create_directory_cmd(std::string_view path, std::string_view name);
core::Status create_file_cmd(std::string_view path, std::string_view name);
core::Result<std::vector<std::string>> import_files_cmd(std::string_view path, const std::vector<std::string>& sources);
core::Status delete_entry_cmd(std::string_view path);
core::Result<std::string> rename_entry_cmd(std::string_view path, std::string_view new_name);
core::Result<std::string> read_file_content_cmd(std::string_view path);

}  // namespace file_manager
