#pragma once
// The turn's calls into the memory layer.

#include <optional>
#include <string_view>

#include "chat/input.hpp"
#include "core/error.hpp"
#include "memory/maintenance.hpp"

namespace chat {

// After a successful turn: the background memory maintenance of the session, its marker written
// here (nothing when the user content or the reply is blank). Its failures never reach the turn.
void schedule_turn_memory_maintenance(const ValidatedChatInput& input, std::string_view reply,
                                      std::string_view working_dir);
// What that maintenance is handed, for an end that schedules it with its own syncs.
memory::MaintenanceRequest turn_maintenance_request(const ValidatedChatInput& input, std::string_view reply,
                                                    std::string_view working_dir);

}  // namespace chat
