#pragma once
// The process-wide record of running relays, keyed by role id or "__legacy__" for a relay started
// per platform, behind one mutex that is never held while a log event is written; the status
// view of one relay; the mode decision of a start.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/record.hpp"
#include "relay/platform.hpp"

namespace relay {

struct RelayLogItem {
  std::string timestamp;
  std::string direction;
  std::optional<std::string> platform;
  std::optional<std::string> chat_id;
  std::optional<std::string> message_id;
  std::optional<std::string> event_id;
  std::string preview;
  std::string status;
  std::optional<std::string> sender_id;  // on incoming events: who wrote the message
  std::optional<std::string> relay_key;  // the registry key of the relay that wrote it
  static const core::RecordDesc& record();
};

inline constexpr std::size_t kRecentLogs = 240;

// The threads of one relay run. abort() asks them to end and joins them off the calling thread;
// abort_and_wait() joins them before it returns (but never the calling thread itself), so nothing
// the run still had to save lands after a reset or in the next program's files.
class RelayTask {
 public:
  virtual ~RelayTask() = default;
  virtual void abort() = 0;
  virtual void abort_and_wait() = 0;
};

// What a run has done so far, as its registry entry keeps it and its status shows it: its state,
// its mode (and why it is not the one asked), its times and its counts. A start begins them anew.
struct RelayRunCounters {
  bool running = false;
  bool connected = false;
  std::string relay_mode;
  std::optional<std::string> relay_mode_reason;
  std::string approval_mode;
  std::optional<std::string> started_at;
  std::optional<std::string> last_event_at;
  std::optional<std::string> last_reply_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_message_preview;
  std::uint64_t processed_messages = 0;
  std::uint64_t ignored_messages = 0;
  std::uint32_t reconnect_count = 0;
  static const core::RecordDesc& record();
};

struct RelayEntry : RelayRunCounters {
  std::string key;
  Platform platform = Platform::Feishu;
  std::deque<RelayLogItem> recent_logs;
  // The task before the signal: destroyed in reverse order, the signal is released (and the run
  // told to end) before the task joins its threads.
  std::shared_ptr<RelayTask> task;
  std::shared_ptr<core::CancelSource> cancel;
};

// Runs fn on the registry under its lock. Keep fn to in-memory changes.
void with_registry(const std::function<void(std::map<std::string, RelayEntry>&)>& fn);

// A released cancel signal means stop: dropping the source cancels it.
std::shared_ptr<core::CancelSource> make_cancel_signal();
void trigger_cancel_signal(const std::shared_ptr<core::CancelSource>& s);

struct RelayModeDecision {
  std::string requested_mode;
  std::string relay_mode;
  std::optional<std::string> notice;
};
// Agent needs the role's (or section's) remote opt-in, the auto_all policy and a route whose
// protocol runs the tool loop; otherwise chat with a notice.
RelayModeDecision apply_approval_mode_fallback(const std::optional<std::string>& requested, bool remote_agent_opt_in);

// Start and register under one hold of the lock: false (nothing changed) when the key runs.
// A run it replaces is aborted.
bool try_mark_relay_started(const std::string& key, const RelayModeDecision& mode, const std::string& approval_mode,
                            Platform platform, std::shared_ptr<core::CancelSource> cancel);
void set_relay_task_handle(const std::string& key, std::shared_ptr<RelayTask> task);
void stop_role_relay(const std::string& key);
// Every running entry of the platform; writes one "stopping" event with no key.
void stop_platform_relays(Platform platform);
// The run's own loop gave up (this is called on it): the entry stops running and its signal ends
// the run, whose task the entry keeps until a new start, a stop or the stop of every relay ends
// it and joins its threads.
void mark_relay_stopped(const std::string& key);
void mark_relay_connected(const std::string& key, bool connected, const std::string& text);
void set_relay_reconnect_count(const std::string& key, std::uint32_t n);
void record_relay_error(const std::string& key, const std::string& text);
void record_incoming_message(const std::string& key, const std::string& text);
void count_ignored_message(const std::string& key);
void mark_relay_replied(const std::string& key);
bool is_relay_running(const std::string& key);
std::optional<Platform> find_running_relay();  // the platform of any running relay
// Stops every relay, waits for its threads to end (their last saves included) and empties the
// registry: the data reset and shutdown.
void stop_all_relays_and_clear();

// A relay's status for the page: its run's counters (of the running entry; else the mode a start
// would take), whether it is configured and how a start went, and its recent log, newest first.
struct RemoteRelayStatus : RelayRunCounters {
  bool configured = false;
  std::optional<std::string> start_result;
  std::vector<RelayLogItem> recent_logs;
  static const core::RecordDesc& record();
};

// With a key, that entry; without one, the first running entry of the platform.
RemoteRelayStatus build_relay_status(const std::optional<std::string>& key, bool configured,
                                     const std::optional<std::string>& mode, bool remote_agent,
                                     Platform platform);

}  // namespace relay
