#pragma once
// Compression of a relayed conversation: the recent history the relay keeps for a platform chat
// is summarised by one ordinary streaming turn and, when that turn gives a summary, replaced by it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/request.hpp"
#include "chat/stream_turn.hpp"

namespace chat {

// The part of the relay's per-conversation state this operation reads and changes, keyed by the
// conversation key.
struct RelayConversationState {
  std::mutex mu;
  std::map<std::string, std::vector<HistoryMessage>> histories;
  std::map<std::string, std::string> sessions;
};

inline constexpr const char* kRelaySummaryPrefix = "[上下文摘要] ";

// The text to send back to the chat; never fails. The history is replaced only by a real summary:
// a turn that failed, was stopped or answered blank leaves it as it was. The summary is kept as a
// user message, since the turn's validation drops system messages from a history.
std::string summarize_for_relay_compress(const std::optional<ChatSourceContext>& source, RelayConversationState& state,
                                         std::string_view key, std::string_view mode,
                                         const std::optional<std::string>& character_id,
                                         const StreamTurnOptions& options = {});

}  // namespace chat
