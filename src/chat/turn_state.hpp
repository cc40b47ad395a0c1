#pragma once
// What one streaming turn keeps across its waits, and the steps that share it (the model-call
// loop, the tool round, the ends). Not for other modules.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/tool_gate.hpp"
#include "agent/tools.hpp"
#include "agent/turn_key.hpp"
#include "character/store.hpp"
#include "chat/events.hpp"
#include "chat/input.hpp"
#include "chat/message_log.hpp"
#include "chat/model_call.hpp"
#include "chat/request.hpp"
#include "chat/route.hpp"
#include "chat/stream_turn.hpp"
#include "chat/turn_output.hpp"
#include "core/cancel.hpp"
#include "core/executor.hpp"
#include "core/log.hpp"
#include "debug_trace/debug_trace.hpp"
#include "llm/types.hpp"
#include "memory/summarize.hpp"
#include "settings/config.hpp"

namespace chat {

inline constexpr const char* kStreamSource = "chat_assistant_stream";
// A tool call given up on after this long (calls whose rows keep limits of their own excepted),
// whatever time its arguments ask for: the shell tool's timeout offers up to 300 s, and a turn
// still ends its line here, so that no call holds a turn for minutes.
inline constexpr int kToolHardLimitSecs = 60;

// Repeated identical tool rounds: a warning at 3 within the last 20 rounds, a stop at 5.
class LoopDetector {
 public:
  static constexpr std::size_t kWindow = 20, kWarnAt = 3, kStopAt = 5;
  enum class Verdict { Fine, Warn, Stop };
  Verdict observe(const std::vector<llm::LlmToolCall>& calls);

 private:
  std::deque<std::string> window_;
  std::set<std::string> warned_;
};

// A tool message whose content is replaced after the next model answer (a loaded skill's full
// text reaches the model once).
struct PendingMessageReplacement {
  std::string text;
  std::size_t message_index = 0;
};

// The turn's set-up: built once before the model loop (request, input, working folder, role,
// configuration, route, limits, the tools offered), then read only.
struct TurnSetup {
  std::string request_id;
  ValidatedChatInput input;
  std::optional<bool> plan_mode;
  StreamTurnOptions options;
  std::filesystem::path working_dir;
  std::string project;  // display form of working_dir
  agent::TurnKey turn;
  std::optional<character::CharacterConfig> role;
  std::shared_ptr<const settings::ZelvikConfig> config;  // the settings as the turn began
  TurnRoute route;
  memory::CompactionSettings compaction;
  std::string approval_mode;
  std::uint32_t approval_timeout_secs = 60;
  std::uint32_t max_rounds = 300;
  bool todo_enabled = false;
  std::vector<core::Json> tools;

  llm::LlmEndpoint endpoint() const;
};

// The conversation the model is sent and what the rounds count.
struct Conversation {
  std::vector<llm::LlmMessage> messages;
  std::vector<PendingMessageReplacement> replacements;
  std::set<std::string> used_call_ids;
  std::uint64_t round = 0;
  std::uint32_t continuations = 0;
  std::uint32_t summarize_failures = 0;
  LoopDetector loop;
  std::vector<agent::TodoItem> todos;
  std::optional<std::uint64_t> total_prompt_tokens;
  std::optional<std::uint64_t> total_completion_tokens;
};

struct StreamTurnState {
  StreamTurnState(TurnSetup s, Conversation c, TurnOutput o)
      : setup(std::move(s)), conv(std::move(c)), out(std::move(o)) {}

  const TurnSetup setup;
  Conversation conv;
  TurnOutput out;

  // What the waits and the tools of the turn share.
  core::CancelToken cancel;
  std::optional<settings::NetworkProxyConfig> proxy;  // this round's
  agent::CancelFlag abort_flag;
  agent::ToolExecutionContext tool_context;
  bool cancelled = false;
  bool round_limit_reached = false;
  // The user's line is in the session's log (written by start_writes); known once they prepared.
  bool user_logged = false;
  // The writes that mark an agent task running and log the user's line, done off the turn's path
  // on the session's writer (each state file is flushed to disk, and they would stand between the
  // user and the first answer). The end builds on them through `started` and renames its files
  // after theirs.
  std::shared_ptr<StartWrites> started;
  // The end's first step: the start's line is in (or failed); its files may still be syncing.
  void await_start_line() {
    if (started) user_logged = started->wait_prepared().user_logged;
  }
  void finish_start_writes() {
    if (started) started->wait_finished();
  }
};

// How a tool round handed back.
enum class RoundEnd {
  NextCall,    // back to the model
  Success,     // the loop stop notice: a normal end
  RoundLimit,  // tool_round_limit
  Cancelled,
};
RoundEnd run_tool_round(StreamTurnState& st, const llm::LlmStreamReply& answer);

// The side of one caller of the gate and the runner: the main turn shows each call as a tool
// card and answers the model in the turn's messages; a pet sub-agent shows its own events and
// only the approval card. Both put their calls to the same gate (agent/tool_gate.hpp).
class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  // What the caller's calls run with (copied per call; its flag is the one the runner resets
  // before a call and sets when it gives up on one).
  virtual agent::ToolExecutionContext context() const = 0;
  // The gate refused the call before it was shown (path policy, remote limits, the row's rules).
  virtual void blocked(const llm::LlmToolCall&, const std::string&) {}
  // The call passed the rules; it waits for the user's approval when the verdict asks.
  virtual void announce(const llm::LlmToolCall&, const agent::ToolVerdict& /*verdict*/) {}
  // The user said no, the wait timed out (secs) or the turn stopped ("cancelled").
  virtual void rejected(const llm::LlmToolCall&, const char* /*reason*/, std::optional<std::uint64_t> /*secs*/) {}
  // The call passed the turn's hard limit: logs it and gives the result's text.
  virtual std::string timed_out(const llm::LlmToolCall& call) = 0;
};

// One call of a round as the turn carries it: the model's call, the row of its name (found once:
// the gate, the batcher and the runner read it; null for a name without one), and the gate's
// verdict, which rides with the call to its run.
struct TurnToolCall {
  const llm::LlmToolCall* call = nullptr;
  const agent::Tool* row = nullptr;
  agent::ToolVerdict verdict;
};
TurnToolCall turn_tool_call(const llm::LlmToolCall& call);

struct Admission {
  enum class Kind { Run, Blocked, Rejected, Cancelled } kind = Kind::Run;
  std::string message;  // what the model is told (blocked, rejected, cancelled)
};

// The call put to the gate (its verdict kept on the call), then what the verdict asks of the
// turn: a refusal shown, the call shown, and where it asks, the approval filed, the card shown
// and the user's answer awaited (until the approval time-out or the turn's stop).
Admission admit_tool_call(StreamTurnState& st, ToolCaller& caller, TurnToolCall& call);
// Runs one admitted call on the tool pool by its row with the caller's context and its verdict
// (contained, the places judged), until it ends, the turn stops or the hard limit passes (a row
// with its own limits is awaited without it); then the caller's flag is set and the result is a
// failure.
agent::ToolResult run_tool_call(StreamTurnState& st, ToolCaller& caller, const TurnToolCall& call);

// Whether the turn has a body of its own for `name`, a row the turn hosts.
bool turn_answers_tool(std::string_view name);

// The turn's info lines go through here, so every one names the turn.
void log_turn(core::log::Level level, const TurnSetup& setup, std::string_view message,
              core::log::Fields fields = {});

}  // namespace chat
