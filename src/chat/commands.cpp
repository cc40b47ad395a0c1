#include "chat/commands.hpp"

#include "chat/compress.hpp"
#include "chat/running_turns.hpp"
#include "chat/stream_turn.hpp"
#include "chat/sync_turn.hpp"

namespace chat {

void register_commands(core::CommandTable& table) {
  // The turns run as tasks: a whole model call (or a whole agent turn) must not hold the command
  // thread.
  core::add_task(table, "chat_assistant", {"req"}, chat_assistant_cmd);
  core::add_task(table, "chat_assistant_stream", {"app", "req"}, chat_assistant_stream_cmd);
  core::add_sync(table, "cancel_chat_assistant_stream", {"requestId"}, cancel_chat_assistant_stream);
  core::add_sync(table, "get_session_context_info", {"sessionId"}, get_session_context_info);
  core::add_task(table, "compress_session_context", {"req"}, compress_session_context);
}

}  // namespace chat
