#pragma once
// The streaming chat turn: set-up, the model-call loop with retries, compression and
// continuations, tool rounds with approvals and clarifications, and the four ends ("success",
// "tool_round_limit", "cancelled", "llm_error"). Progress reaches the page only as
// `chat-stream-*` events; the reply envelope comes when the turn is over.

#include <memory>

#include "chat/request.hpp"
#include "core/commands.hpp"

namespace chat {

struct StreamTurnOptions {
  // A turn for a remote sender (a relayed chat) can be held to the tools that change nothing, or
  // made to ask the user before every tool call. Only in-process callers set this. Any limit but
  // None also runs every run_command line of the turn in the command sandbox, approved or not
  // (a line the sandbox cannot take is refused), and dangerous lines ask whatever the mode.
  enum class RemoteLimit { None, ReadOnlyTools, ApproveEveryTool };
  RemoteLimit remote_limit = RemoteLimit::None;
};

// A turn for a remote sender: its caller set a limit, or its source is a relay's ("…_remote").
// Such a turn is never offered nor runs a tool that reads the desktop.
bool is_remote_turn(const StreamTurnOptions& options, const std::optional<ChatSourceContext>& source);

// Runs the whole turn on the calling thread (a task of the pool) and returns its result: a
// caller in the program decides on its error's kind. Every way out, the task being dropped
// included, removes the turn from the running turns and settles its pending approvals.
TurnResult run_stream_turn(const ChatAssistantRequest& request, const StreamTurnOptions& options = {});
// The same turn's envelope, as the page gets it.
ChatReply chat_assistant_stream(const ChatAssistantRequest& request, const StreamTurnOptions& options = {});

// The page's command: `source` is stripped first, since only in-process callers may say where a
// turn came from.
core::WrittenReply chat_assistant_stream_cmd(std::shared_ptr<core::AppHandle> app, ChatAssistantRequest request);

}  // namespace chat
