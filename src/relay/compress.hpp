#pragma once
// Compression of one relayed chat: the history the relay keeps for it is summarised by one
// ordinary streaming turn and, when that turn gives a summary, replaced by it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/request.hpp"
#include "chat/stream_turn.hpp"
#include "relay/conversation_store.hpp"

namespace relay {

inline constexpr const char* kRelaySummaryPrefix = "[上下文摘要] ";

// The text to send back to the chat; never fails. `history` is replaced only by a real summary:
// a turn that failed, was stopped or answered blank leaves it as it was. The summary is kept as a
// user message, since the turn's validation drops system messages from a history.
std::string compress_chat_history(std::vector<HistoryEntry>& history, const std::optional<std::string>& session_id,
                                  const std::optional<chat::ChatSourceContext>& source, std::string_view mode,
                                  const std::optional<std::string>& character_id,
                                  const chat::StreamTurnOptions& options = {});

}  // namespace relay
