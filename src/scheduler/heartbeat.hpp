#pragma once
// A role's heartbeat: at its interval the model is asked to write the user a message, as a
// non-streaming turn in the role's default session; the time of a successful one is written on
// the role under the role-store lock.

#include <optional>
#include <stop_token>
#include <string>

#include "character/store.hpp"
#include "chat/request.hpp"
#include "core/error.hpp"
#include "core/time.hpp"

namespace scheduler {

inline constexpr const char* kDefaultHeartbeatPrompt =
    "根据你的性格和与用户的记忆，主动给用户发一条消息，可以是问候、关心、分享想法等。保持自然，不要刻意。";

std::string heartbeat_prompt(const character::CharacterConfig& role);
chat::ChatAssistantRequest heartbeat_request(const character::CharacterConfig& role, const std::string& session_id);

// Whether the heartbeat thread starts a heartbeat for the role at `now`: on and enabled, and its
// interval passed since the later of its last heartbeat and the end of its last failed one.
bool heartbeat_due(const character::CharacterConfig& role, core::TimePoint now);

// One heartbeat with up to 5 attempts; blocks its thread for the turns and the waits.
void run_heartbeat(const character::CharacterConfig& role);

// One check of every active role: the due ones not already running start on the scheduler's
// run pool. Returns how many started.
std::size_t run_heartbeat_check();

// Waits 10 s, then checks every 60 s (on core::clock()) until stop is requested.
void heartbeat_loop(std::stop_token stop);

// The command: starts one heartbeat for the role now, whatever its settings.
core::Status trigger_heartbeat_cmd(std::string_view character_id);

bool heartbeat_in_flight(std::string_view role_id);

}  // namespace scheduler
