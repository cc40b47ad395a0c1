#pragma once
// Files the user picked in the desktop's own file dialog. The pick is the user's grant to attach
// that file: the next chat turn that attaches it may read it even outside the authorised folders,
// once. The grant is held in memory only, for the canonical path, and the turn takes it.

#include <filesystem>
#include <string>
#include <vector>

namespace file_manager {

/** Records the picked paths (those that exist as regular files) as grants for one attachment each. */
void grant_picked_files(const std::vector<std::string>& paths);

/** Whether `canonical` was picked and not yet attached; a true answer uses the grant up. */
bool take_picked_file(const std::filesystem::path& canonical);

}  // namespace file_manager
