/*
 * Boils a chat's history down to a single entry by having a chat turn summarise it. The entries
 * become role-and-content lines inside one request, and the history is overwritten only after the
 * reply passes its checks, so every early return leaves it untouched.
 */
#include "relay/compress.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"

namespace relay {

std::string compress_chat_history(std::vector<HistoryEntry>& history, const std::optional<std::string>& session_id,
                                  const std::optional<chat::ChatSourceContext>& source, std::string_view mode,
                                  const std::optional<std::string>& character_id, const chat::StreamTurnOptions& options) {
  if (history.empty()) return "当前没有对话上下文可以压缩";
  std::vector<std::string> lines;
  lines.reserve(history.size());
  for (const auto& m : history) lines.push_back(fmt::format("{}: {}", m.role, m.content));

  chat::ChatAssistantRequest req;
  req.content = fmt::format("请将以下对话内容压缩为一段简洁的上下文摘要（不超过300字），保留关键信息和用户偏好：\n\n{}",
                            core::join(lines, "\n"));
  req.mode = std::string(mode);
  req.session_id = session_id;
  req.character_id = character_id;
  req.source = source;
  const chat::TurnResult turn = chat::run_stream_turn(req, options);
  // The order matters: response is known to be present before it is dereferenced. An absent
  // cancelled flag counts as not cancelled.
  const bool summarised = !turn.error && turn.response && !turn.response->cancelled.value_or(false) &&
                          !core::is_blank(turn.response->reply);
  if (!summarised) return "上下文压缩失败，请稍后重试";
  history = {HistoryEntry{"user", kRelaySummaryPrefix + turn.response->reply}};
  return "上下文已压缩，对话记忆已保留关键信息";
}

}  // namespace relay
