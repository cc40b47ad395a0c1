#pragma once
// Paths reached through descriptors, one name at a time from `/`. The path policy and the file
// tools judge the real path of the folder that will hold a change, read back from that folder's
// descriptor, and then make the change relative to the descriptor: a link or folder swapped in
// anywhere on the way after the judgement can no longer carry the change to another place, since
// nothing is looked up by its whole path again.
//
// Links met on the way are followed as the kernel follows them (each read relative to the folder
// it stands in, so a `..` after a link climbs from its target); a link as the last name is
// followed or kept as the caller asks. Once a folder on the way is missing, the rest of the path
// is applied by its names (a `..` there drops the last missing name).
//
// Stateless; any thread.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "file_manager/checked_dirs.hpp"

namespace file_manager {

enum class LastLink { Follow, Keep };

struct ReachedPath {
  // The deepest folder of the path that exists: opened for reading where that is allowed, else
  // as a path only (enough for every *at call but a listing).
  DirFd holder;
  std::filesystem::path holder_path;  // its real path, read back from the descriptor
  std::vector<std::string> missing;   // folders below the holder that do not exist
  std::string name;                   // the last name; empty when the path is the holder itself
  // Where the path leads: holder_path, the missing folders and the name.
  std::filesystem::path place() const;
};

// Reaches `path` (a relative one from the current folder): "获取当前目录失败: {}" without one,
// "解析路径失败 {}: {}" (the path, the system's text) when a folder on the way cannot be opened
// or its links loop.
core::Result<ReachedPath> reach_path(const std::filesystem::path& path, LastLink last);

// The real path of an open folder, read from its descriptor: "路径在检查后发生了变化: {shown}"
// when the folder is gone.
core::Result<std::filesystem::path> real_path_of(const DirFd& dir, const std::filesystem::path& shown);

// Whether the open folder still lies at `expected` (nothing moved it since it was judged there):
// "路径在检查后发生了变化: {shown}" otherwise.
core::Status still_at(const DirFd& dir, const std::filesystem::path& expected, const std::filesystem::path& shown);

// The entry a path names, as an entry of its folder: reach_path with the last link kept, and a path
// that ends in `..` (or names a folder as `x/.`) taken as the folder it comes to, as an entry of the
// one above it (`/` stays the holder itself).
core::Result<ReachedPath> reach_entry(const std::filesystem::path& path);

// The folder a path names, reached with its last link followed and opened (for reading where
// allowed) without following a link: the descriptor and its real path. A path that is missing or
// no folder fails with the system's text.
struct ReachedFolder {
  DirFd dir;
  std::filesystem::path path;
};
core::Result<ReachedFolder> reach_folder(const std::filesystem::path& path);

// Removes the entry `name` of the open folder: a folder goes with everything in it, each level
// opened below the last without following a link (a link inside is removed as the link).
core::Status remove_entry_tree(const DirFd& dir, const std::string& name);

// Makes the missing folders of `r` one by one below its holder (each with new_folder_mode of its
// place), each opened relative to the one above without following a link; then `r` names the
// folder that holds its last name, with none missing. A link met there fails with
// "路径在检查后发生了变化（出现了符号链接）: {}"; another failure gives the system's text.
core::Status make_missing_at(ReachedPath& r);

}  // namespace file_manager
