#include "chat/turn_hooks.hpp"

namespace chat {

namespace {

memory::MaintenanceRequest maintenance_request(const ValidatedChatInput& input, std::string_view reply,
                                               std::string_view working_dir) {
  memory::MaintenanceRequest r;
  r.mode = input.mode;
  r.session_id = input.session_id;
  r.user_content = input.content;
  r.assistant_reply = std::string(reply);
  if (!working_dir.empty()) r.workspace_id = std::string(working_dir);
  r.character_id = input.character_id;
  return r;
}

}  // namespace

std::optional<memory::MarkerWrite> prepare_turn_marker(const ValidatedChatInput& input, std::string_view reply,
                                                       std::string_view working_dir) {
  return memory::prepare_maintenance_marker(maintenance_request(input, reply, working_dir));
}

void schedule_turn_memory_maintenance(const ValidatedChatInput& input, std::string_view reply,
                                      std::string_view working_dir, std::optional<memory::MarkerWrite> marker,
                                      const core::Status& written) {
  const auto r = maintenance_request(input, reply, working_dir);
  if (marker) memory::schedule_marked_maintenance(r, std::move(*marker), written);
  else memory::schedule_memory_maintenance(r);
}

}  // namespace chat
