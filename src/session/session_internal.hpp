#pragma once
// Pieces shared by the session store's sources; not for other modules.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Title of a role's default session ("{emoji} {name}"), set by the role store when it exists.
using CharacterTitleLookup = std::function<std::optional<std::string>(std::string_view)>;
CharacterTitleLookup character_title_hook();
std::function<core::Status()> persona_rebuilder();
// "聊天对象 ID 不能为空" for an empty id, "聊天对象未找到: {id}" for one the role store does not have.
core::Status check_character_id(std::string_view id);
// The id of an existing session as given: "会话 ID 不合法", "会话不存在: {id}".
core::Status check_existing_session_id(std::string_view id);
// True from the moment a delete of the session begins (before its running turn is cancelled) to its
// end: the page's reads in that time see the session gone, as they will once the folder is.
bool session_being_deleted(std::string_view id);

std::function<void(std::string_view)> character_memory_rebuilder();

// The statistics database's share of the data section (db.cpp).
core::Json database_stats_or_empty();
std::int64_t count_all_memory_entries();

// A line of messages.jsonl (its CR taken off) as the whole-log walk judges it: a message that
// parse_session_message takes, another line it skips, or bad UTF-8, which ends the log.
enum class LineKind { message, other, bad_utf8 };
LineKind classify_message_line(std::string_view line);

// Whole lines a writer of this process has just put in a log: [from, to), `messages` of them
// messages, none of bad UTF-8.
struct WrittenLines {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t messages = 0;
};
// Brings the count kept beside a log of 1 MiB or more (".messages.jsonl.count") up to the end of
// the lines just written, from what it already covered (nothing for lines written at the log's
// start) and the few lines others put between. Syncs nothing (the count is a cache); fd is the
// log, open for reading.
void count_written_lines(const std::filesystem::path& log, int fd, const WrittenLines& lines);

// The last `limit` messages of a session's log as read_last_session_messages reads them, and how
// many messages the pages count before them, both from one reading of the log.
struct PlacedMessages {
  std::vector<SessionMessage> messages;
  std::uint64_t before = 0;
};
PlacedMessages read_last_messages_placed(std::string_view id, std::size_t limit);
// Counts the messages of a log of 1 MiB or more on the task pool, one log at a time, unless it was
// counted at its size already: a session the page lists is counted before it is opened, so that
// its detail finds the count (kept in this process, and beside the log) instead of reading the
// whole log first.
void count_log_soon(const std::filesystem::path& path);
// A page as read_messages_page reads it, and whether the log holds messages after it.
struct PlacedPage {
  std::vector<SessionMessage> messages;
  bool more = false;
};
PlacedPage read_messages_page_placed(const std::filesystem::path& path, std::size_t offset, std::size_t limit);

void clear_task_runtime_cache();
void erase_task_runtime_cache(std::string_view id);
void clear_derived_task_cache();
void erase_derived_task_cache(std::string_view id);

}  // namespace session::detail
