#pragma once
// After every finished chat turn the role's long-term memory is brought up to date in the
// background. The turn leaves a marker in the session folder (so an exit does not lose the work;
// start-up resumes the markers it finds) and hands a job to the maintenance queue, which runs the
// pass once the session has been quiet for a while, with the latest turn of that session.
//
//   memory::start_memory_maintenance();   // once at start-up, in every shell

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "memory/maintenance_pass.hpp"

namespace core {
class TaskPool;
}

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
  // The written_at of the job's marker: only a marker still holding it is removed after the pass,
  // so a newer turn's marker survives an older pass. Empty when no marker was written.
  std::string marker_written_at;
  bool resumed = false;  // from a marker at start-up: no quiet time, texts from the log when blank
};

// Nothing happens unless the trimmed user content and the trimmed reply are both non-blank.
// Then, for a valid session id whose folder exists, the marker `.pending_maintenance` is written
// atomically (one compact JSON object: assistant_reply, character_id, mode, session_id,
// user_content, workspace_id, written_at; texts cut to kMarkerTextChars, absent ids as ""), and
// the job is handed over (MaintenanceEnv::schedule). Never fails and never blocks for long.
void schedule_memory_maintenance(const MaintenanceRequest& request);
// The same at a turn's end that left its log's sync for after it told the page: `alongside` (that
// sync) runs beside the sync of the marker's temporary, the marker is renamed only when it
// succeeded, and the session's folder is synced once after the rename, for the marker and what
// was renamed into the folder before it. When no marker is written `alongside` does not run.
// True when that folder sync was made.
bool schedule_memory_maintenance(const MaintenanceRequest& request, const std::function<core::Status()>& alongside);

// <session folder>/.pending_maintenance.
std::filesystem::path pending_maintenance_marker_path(std::string_view session_id);
// Removes the session's marker when it still holds written_at (any marker when written_at is
// empty). Failures are ignored.
void clear_pending_maintenance_marker(std::string_view session_id, std::string_view written_at);

// ---- the queue ---------------------------------------------------------------------------------

struct MaintenanceQueueOptions {
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(300);
  std::size_t slots = 4;
  // Runs a started job off the caller's thread (a pool); tests run it inline or hold it back.
  std::function<void(std::function<void()>)> run;
  // The pass; run_memory_maintenance unless a test puts its own here.
  std::function<core::Status(const MaintenancePassInput&)> pass;
  // Told when a job ended while others wait, so the next ones need not wait for the next poll.
  std::function<void()> wake;
  // Jobs kept waiting in memory. A new session's job past them, when it has its marker, is left
  // to that marker: once the quiet time of the last such turn passed and there is room, the
  // markers are looked at again and their jobs queued, so that turns on many sessions in one
  // quiet time hold nothing each in memory.
  std::size_t kept = 32;
};

// Jobs wait here, one per session (a newer turn replaces the waiting one), until they are due: a
// scheduled job after the quiet time, a resumed one at once, a failed one after its back-off
// (llm::kBackgroundRetry: five tries in all; the queue holds the job through the wait). A
// due job whose session is still running, or that finds every slot taken, stays queued for the
// next poll; it is never dropped (past `kept`, a new session's job waits in its marker instead, and
// is queued from there). A marker is the source of at most one job in a run: one whose pass gave
// up stays on the disk for the next start and is not picked up again, so whatever the model
// answers a turn costs at most five calls in a run, and a start resumes at most `slots` markers.
// Time is core::clock().steady().
class MaintenanceQueue {
 public:
  explicit MaintenanceQueue(MaintenanceQueueOptions options);
  void schedule(MaintenanceJob job);
  // The markers found at start, in the order given: the first `slots` of them whose session has
  // no job in this run are queued (each with its five tries), the others wait for a later start
  // and are not picked up in this one. The number queued.
  std::size_t resume(std::vector<MaintenanceJob> found);
  // Starts every due job that gets a slot.
  void poll();
  std::size_t waiting() const;
  std::size_t running() const;
  // Drops every waiting job (the memory stores were cleared); running passes end by themselves.
  void clear();

 private:
  struct Waiting {
    MaintenanceJob job;
    std::chrono::steady_clock::time_point due;
    std::uint32_t attempt = 0;
  };
  void execute(Waiting w);
  // Queues the jobs of markers no job waits or runs for, as many as there is room for.
  void pick_up_markers();

  // Under mu_: the job enters waiting_, and its marker counts as taken up in this run.
  void enqueue(Waiting w);

  MaintenanceQueueOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Waiting> waiting_;
  std::set<std::string> running_;
  // The marker each session's last queued job came from (its written_at; empty for a marker that
  // has none), until its pass removed it: a marker still named here is not picked up again.
  std::map<std::string, std::string> taken_markers_;
  // Jobs were left to their markers; the last of them was scheduled then.
  bool left_to_markers_ = false;
  std::chrono::steady_clock::time_point left_last_{};
};

// The markers under sessions/, as resumed jobs, the least recently tried first (a resumed pass
// that gave up puts its marker last: its modification time), so the same few are not taken at
// every start. A marker that cannot be read or parsed, or whose session_id is not its folder's
// name, is skipped and kept as it is, and said once in the run's log.
std::vector<MaintenanceJob> read_pending_markers();
// Logs "发现未完成的记忆维护任务，开始补偿执行" with `count` (the markers found) and resumes at most
// four of them (MaintenanceQueue::resume); the number resumed.
std::size_t resume_pending_maintenance(MaintenanceQueue& queue);

// What the maintenance takes from its surroundings: the process queue's times (as
// start_memory_maintenance finds them installed), where a turn's job goes and the model a pass
// asks (each read when it is used). The program runs on the default-made one; a test run (the
// test module) shortens the times, a unit test installs a queue and a model of its own.
struct MaintenanceEnv {
  std::chrono::seconds quiet{300};  // a scheduled job's quiet time
  std::chrono::seconds poll{10};    // the poller's longest wait between looks
  // Where a scheduled job goes; null: the process queue. Before start_memory_maintenance made
  // that, the job is dropped and only the marker remains, for the resume at the next start-up.
  std::function<void(MaintenanceJob)> schedule;
  // The model call of a pass; null: the fast tier.
  MaintenanceModelCall model_call;
};
void install_maintenance_env(MaintenanceEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const MaintenanceEnv> maintenance_env();

// The process queue with its polling thread, where jobs go from then on; then the markers are
// resumed on a thread of their own, off the start-up path. Runs once; later calls do nothing.
void start_memory_maintenance();

// Where the passes, the resume of the pending ones and the forced updates run. Never destroyed;
// app stops it at exit (a pass cut off there keeps its marker for the next start).
core::TaskPool& maintenance_pool();

// After the memory stores were cleared: the process queue's waiting jobs and every session's
// marker go, so no pass of an earlier turn writes memory back.
void forget_pending_maintenance();

// ---- helpers -----------------------------------------------------------------------------------

std::vector<RecentDialogueEntry> read_recent_dialogue(std::string_view session_id, std::size_t n);
// The newest assistant text that is not empty, and the newest user text before it; each cut to
// 1200 characters, empty when not found.
std::pair<std::string, std::string> last_user_and_assistant_text(const std::vector<RecentDialogueEntry>& entries);

// Runs one pass at once for a message of the session and waits for it (the command runs on the
// task pool), so that the page can say what was stored: {"stored": n} with the number of memory
// files changed, or the pass's refusal. Errors: "会话不存在: {}", the pass's own texts.
core::Result<core::Json> force_memory_update_cmd(std::string session_id, std::string message_content, std::string message_role);

}  // namespace memory
