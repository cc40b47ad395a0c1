#pragma once
// The chat turn without streaming and without tools: one system prompt, the history, the user's
// message and exactly one blocking model call. The scheduler and the heartbeat use it too.

#include "chat/request.hpp"
#include "core/commands.hpp"

namespace chat {

// Runs on the calling thread to its end. Agent mode is refused: tools need the streaming turn.
ChatReply chat_assistant(const ChatAssistantRequest& request);
// The page's command: `source` is stripped first, since only in-process callers may say where a
// turn came from.
core::WrittenReply chat_assistant_cmd(ChatAssistantRequest request);

}  // namespace chat
