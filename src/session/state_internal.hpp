#pragma once
// The session records as the store keeps them: state.json read and made ready, a damaged file kept
// aside, the role staged before its write, a delete in progress (state.cpp, list_cache.cpp,
// shape.cpp). Not for other modules.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "session/session.hpp"

namespace session::detail {

// A store file's path and the bytes it is to hold.
struct StoreFile {
  std::filesystem::path path;
  std::string bytes;
};
// state.json's bytes for the record, its folder made and a damaged file kept aside first.
core::Result<StoreFile> prepare_session_state(const SessionInfo& info);

// A damaged JSON store file is kept as a ".broken-<time>" copy before it is replaced.
core::Status move_aside_if_broken_json(const std::filesystem::path& path, bool want_object);
// The session's state staged by stage_session_state and not written yet.
std::optional<SessionInfo> staged_session_state(std::string_view id);
// The record as the session folder has it, bypassing the cache: state.json when present (its
// message count taken from messages.jsonl when it has none), else a bare record counted from
// messages.jsonl; none when the folder or both files are missing.
std::optional<SessionInfo> read_session_from_disk(std::string_view id);
// The same, for the folder named id inside the open sessions folder (the list's scan), into
// `into`; false when there is no session.
bool read_session_in_folder(int sessions_fd, std::string_view id, SessionInfo& into);

// True from the moment a delete of the session begins (before its running turn is cancelled) to its
// end: the page's reads in that time see the session gone, as they will once the folder is.
bool session_being_deleted(std::string_view id);

}  // namespace session::detail
