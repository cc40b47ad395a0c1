#pragma once
// Checking a chat request and turning it into the normalised input every later step reads; the
// turn's working directory; the user text the message log keeps.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/request.hpp"
#include "core/error.hpp"

namespace chat {

inline constexpr std::size_t kMaxContentChars = 20000;
inline constexpr std::size_t kMaxHistoryMessageChars = 4000;
inline constexpr std::size_t kMaxHistoryMessages = 40;
inline constexpr std::size_t kMaxHistoryChars = 40000;
inline constexpr std::size_t kMaxAttachments = 12;

struct ValidatedChatInput {
  std::string content;
  std::vector<HistoryMessage> history;
  std::vector<std::string> attachments;
  std::string session_id;
  // Cleaned; never carries source_workspace (only the working-directory step reads that).
  std::optional<ChatSourceContext> source;
  std::optional<std::string> character_id;
  std::optional<std::string> display_content;
  std::string mode;  // "chat" or "agent"
  std::string tier;  // "general", "fast" or "pro"
};

// The first failure is the turn's error (its reply: ok false, no data). Nothing is written here:
// the session's tie to the request's role, made after the last check, is staged
// (session::stage_session_state) and goes to the disk with the turn's next write of the session's
// state.
core::Result<ValidatedChatInput> validate_chat_input(const ChatAssistantRequest& request);

// "chat" for chat and dialog (any case), else "agent".
std::string normalize_mode(std::string_view mode);
// "pro" for pro and strong, "fast" for fast, else "general"; trimmed, ASCII case ignored.
std::string normalize_tier(const std::optional<std::string>& role);

// The request's source_workspace when it names one (created with its parents: "创建远程工作目录失败
// {}: {}"), else the session's own workspace folder.
core::Result<std::filesystem::path> resolve_turn_workspace(const std::optional<ChatSourceContext>& request_source,
                                                           std::string_view session_id);

// The content, then "\n\n附件：\n" and one "• {path}" line per attachment.
std::string user_log_text(std::string_view content, const std::vector<std::string>& attachments);
// The user's message as they typed it: the display content when the page rewrote the content for
// the model (a pet dispatch block), else the content. What the session stores and shows.
const std::string& typed_text(const ValidatedChatInput& input);
// user_log_text of the typed text: the user's line of the session's log.
std::string stored_user_text(const ValidatedChatInput& input);

std::optional<ChatSourceContext> clone_source_context(const ValidatedChatInput& input);

}  // namespace chat
