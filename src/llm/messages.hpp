#pragma once
// Helpers over conversation messages that the chat turn, summarising and the tools share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"

namespace llm {

// A message with that role and content, no images and no tool calls.
LlmMessage new_user_message(std::string content);
LlmMessage new_system_message(std::string content);

// Rough token count of what the model will read: the bytes of every non-system message's content
// and of each tool call's name and arguments, / 3 (in floating point, cut), * 4 / 3 (integer).
// Images and tool-call ids do not count.
std::uint64_t estimate_history_tokens(const std::vector<LlmMessage>& messages);

// False only for an assistant message without tool calls (an empty list counts as calls) whose
// content is blank: such a message is noise to every provider and is dropped from the history.
bool keep_non_blank_message(const LlmMessage& message);

// A text of more than 50,000 characters becomes a preview: its first 2,000 characters (cut back
// to the last line break when that lies after byte 1,000) under the note
// "[输出过大（{} KB），仅展示前 {} KB 预览]". Shorter texts come back unchanged.
std::string truncate_oversized_text(std::string_view text);

// Copies, in order, of the messages whose role is exactly "system" / is anything else.
std::vector<LlmMessage> clone_system_messages(const std::vector<LlmMessage>& messages);
std::vector<LlmMessage> clone_non_system_messages(const std::vector<LlmMessage>& messages);

// Tool results whose call is gone (summarised away, or removed by a clean-up) break every
// provider's request. A "tool" message counts as answered only when the nearest message before
// it that is not a tool result is an assistant message calling its id. Unanswered ones become a
// user message "[工具结果]: {content}"; those without anything worth keeping (blank, or already
// cleared) are dropped. Returns how many messages were changed or dropped.
std::size_t settle_orphaned_tool_results(std::vector<LlmMessage>& messages);

}  // namespace llm
