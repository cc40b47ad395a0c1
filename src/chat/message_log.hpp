#pragma once
// The end of every turn: the user's line and the assistant's line appended to messages.jsonl,
// the session's state and its task record brought up to date.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "chat/request.hpp"
#include "chat/task_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace chat {

using LineKeys = std::map<std::string, core::Json>;

// source, source_label, … (each trimmed, only when not blank) and source_direction.
LineKeys build_message_source_fields(const ChatSourceContext& source, std::string_view direction);

// The extra keys of an assistant line: usage_prompt_tokens, usage_completion_tokens and model,
// each when known, over the given extra keys.
std::optional<LineKeys> usage_line_keys(std::optional<LineKeys> extra, std::optional<std::uint64_t> prompt_tokens,
                                        std::optional<std::uint64_t> completion_tokens,
                                        const std::optional<std::string>& model);

struct MessageLogEntry {
  std::string session_id;
  std::string user_text;
  std::string assistant_text;
  std::optional<std::string> project_path;
  std::optional<ChatSourceContext> source;
  std::optional<LineKeys> extra;
  bool finished = false;  // the turn has ended: an active session becomes completed
  // The user's line went in at the turn's start (append_user_message_line): only the
  // assistant's line is appended now.
  bool user_logged = false;
  // An agent turn's task change that goes with these lines: the session's state is written once
  // with both, and the task record once (the change's, with the reply's plan steps).
  std::optional<TaskChange> task = std::nullopt;
  // Where the task change's own failure goes (its writes failing never fail the log).
  core::Status* task_written = nullptr;
};

// The user's line alone, written when a turn starts, so that a program that dies while the turn
// waits for the model keeps the question. The session's state gets its count, times and title
// (and the task change's start, in the same write). Only the state files' temporaries are synced
// here: the line and the renames are put on the disk by the syncs of the turn's end.
core::Result<std::string> append_user_message_line(const MessageLogEntry& entry);

// The session id, or the first failure ("会话 ID 不合法", "创建会话目录失败 {}: {}", the line
// writer's and the state writer's texts).
core::Result<std::string> append_session_message_log(const MessageLogEntry& entry);

}  // namespace chat
