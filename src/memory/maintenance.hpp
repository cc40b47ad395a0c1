#pragma once
// After every finished chat turn the role's long-term memory is brought up to date in the
// background. The turn only leaves a marker in the session folder (so an exit does not lose the
// work; start-up resumes the markers it finds) and hands a job to the maintenance scheduler.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace memory {

inline constexpr const char* kPendingMaintenanceFile = ".pending_maintenance";
// Texts kept in the marker are cut to this many characters; the job keeps them whole.
inline constexpr std::size_t kMarkerTextChars = 1200;

// What the chat turn hands over at its end (after the turn was appended to the message log).
struct MaintenanceRequest {
  std::string mode;                         // the turn's mode word
  std::string session_id;
  std::string user_content;
  std::string assistant_reply;              // the final reply text
  std::optional<std::string> workspace_id;  // the turn's working directory, when it has one
  std::optional<std::string> character_id;  // the turn's role
};

// One job for the background pass: the turn's whole texts.
struct MaintenanceJob {
  std::string mode;
  std::string session_id;  // trimmed
  std::string user_content;
  std::string assistant_reply;
  std::optional<std::string> workspace_id;
  std::optional<std::string> character_id;
  std::chrono::steady_clock::time_point scheduled_at;  // core::clock().steady()
};

// Nothing happens unless the trimmed user content and the trimmed reply are both non-blank.
// Then, for a valid session id whose folder exists, the marker `.pending_maintenance` is written
// (one compact JSON object: assistant_reply, character_id, mode, session_id, user_content,
// workspace_id, written_at; texts cut to kMarkerTextChars, absent ids as ""), and the job goes to
// the maintenance scheduler. Never fails and never blocks for long: failures are logged only.
void schedule_memory_maintenance(const MaintenanceRequest& request);

// Where scheduled jobs go. Until a scheduler is installed jobs are dropped and only the marker
// remains, for the resume at the next start-up. The scheduler must return quickly (queue the
// job and wait elsewhere). Passing an empty function removes it.
using MaintenanceScheduler = std::function<void(MaintenanceJob)>;
void set_maintenance_scheduler(MaintenanceScheduler scheduler);

// <session folder>/.pending_maintenance.
std::filesystem::path pending_maintenance_marker_path(std::string_view session_id);

}  // namespace memory
