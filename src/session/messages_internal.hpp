#pragma once
// The message logs: a line as the whole-log walk judges it, the count kept beside a long log, and
// pages placed by one reading of the log (messages.cpp, line_check.cpp). Not for other modules.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "session/session.hpp"

namespace session::detail {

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
// many messages the pages count before them, both from one reading of the log. A long log whose
// count neither this process nor the file beside it holds (one copied in from elsewhere) is not
// read whole first: its last messages come back at once with `counting` set and `before` 0, its
// count goes on on the task pool (count_log_soon), and kMessagesCountedEvent follows when it is
// done, after which the same call places them.
struct PlacedMessages {
  std::vector<SessionMessage> messages;
  std::uint64_t before = 0;
  bool counting = false;
};
PlacedMessages read_last_messages_placed(std::string_view id, std::size_t limit);
// Counts the messages of the session's log, when it is 1 MiB or more, on the task pool, one log at
// a time, unless it was counted at its size already; kMessagesCountedEvent tells of each count
// done. A session the page lists is counted before it is opened, so that its detail finds the
// count (kept in this process, and beside the log) instead of reading the whole log first.
void count_log_soon(std::string_view id);
// A page as read_messages_page reads it, and whether the log holds messages after it.
struct PlacedPage {
  std::vector<SessionMessage> messages;
  bool more = false;
};
PlacedPage read_messages_page_placed(const std::filesystem::path& path, std::size_t offset, std::size_t limit);

}  // namespace session::detail
