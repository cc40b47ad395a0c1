#pragma once
// Files the user picked in the desktop's own file dialog. The pick is the user's grant to attach
// that file to a message of the session it was picked in: the next chat turn of that session that
// attaches it may read it even outside the authorised folders, once. A grant no turn has used is
// forgotten after kPickedFileLifetime, or as soon as a pick is made for another session (the user
// has moved on). Grants are held in memory only, for the canonical path, and the turn takes them.
//
// Safe for concurrent access from any thread: the grants are kept under one mutex.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace file_manager {

inline constexpr std::chrono::minutes kPickedFileLifetime{10};

/** Records the picked paths (those that exist as regular files) as grants for one attachment each
 * in session_id; without a session nothing is granted. */
void grant_picked_files(const std::vector<std::string>& paths, std::string_view session_id);

/** Whether `canonical` was picked for session_id and not yet attached, nor forgotten; a true
 * answer uses the grant up. */
bool take_picked_file(const std::filesystem::path& canonical, std::string_view session_id);

}  // namespace file_manager
