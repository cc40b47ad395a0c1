/*
 * Packs a finished turn's input, reply and working folder into a memory maintenance request and
 * hands it to the scheduler.
 */
#include "chat/turn_hooks.hpp"

namespace chat {

memory::MaintenanceRequest turn_maintenance_request(const ValidatedChatInput& input, std::string_view reply,
                                                    std::string_view working_dir) {
  memory::MaintenanceRequest r;
  r.mode = input.mode;
  r.session_id = input.session_id;
  // Input and reply go through the same filter, so the request holds what it returns, not the raw
  // texts.
  r.user_content = memory::kept_for_maintenance(input.content);
  r.assistant_reply = memory::kept_for_maintenance(reply);
  // An empty folder leaves `workspace_id` at its default.
  if (!working_dir.empty()) r.workspace_id = std::string(working_dir);
  r.character_id = input.character_id;
  return r;
}

void schedule_turn_memory_maintenance(const ValidatedChatInput& input, std::string_view reply,
                                      std::string_view working_dir) {
  memory::schedule_memory_maintenance(turn_maintenance_request(input, reply, working_dir));
}

}  // namespace chat
