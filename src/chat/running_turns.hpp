#pragma once
// The running turns: every streaming turn registers a cancel source under its request id, and the
// page's stop button reaches it through cancel_chat_assistant_stream.
//
// Any thread may call these: the thread that runs a turn registers it, sends its events and
// unregisters it; commands stop turns and look them up; relays and the scheduler run turns too.
// The registry's one mutex is held only for lookups and changes (a turn's cancel callbacks run
// under it, so they must not call these), never while an approval is settled or an event sink
// runs. A turn's events are kept and sent under that turn's own lock, so a sink must not send an
// event of the same turn. end_session_turns and end_all_turns wait (up to their limit, on
// core::clock()) for turns to end: never call them from a turn's own thread, which would wait the
// whole limit for itself.
//
// Entries carry the turn's generation (a number the turn takes when it starts, larger than every
// earlier one), so the clean-up of a turn that was replaced under the same request id never
// removes the newer turn's entry. A cancel that arrives before its turn has registered (the page
// can press stop while the request is still on its way) is kept for kEarlyCancelKeep and applied
// when that turn registers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace chat {

// The running turns, the cancels kept for turns about to register and the ids lately ended. The
// program keeps one for the process; a test builds its own and installs it through the chat
// environment (ChatEnv::streams), so no turn or kept cancel of an earlier test is in it. Every
// function below works on the installed environment's, else on the process's own.
class StreamRegistry {
 public:
  StreamRegistry();
  ~StreamRegistry();
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;
  struct State;  // registry.cpp's
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

inline constexpr std::chrono::seconds kEarlyCancelKeep{10};
inline constexpr const char* kCancelStateError = "取消状态异常，请重试";

struct StreamRegistration {
  core::CancelToken cancel;
};

// Registers a turn of session `session_id`. A turn of the same session still registered under the
// same id is cancelled and replaced; one of another session is left alone and the new turn is
// refused (kRequestIdInUseError). A cancel for this id kept from the last kEarlyCancelKeep
// cancels the new turn at once.
inline constexpr const char* kRequestIdInUseError = "request_id 正在另一个会话中使用，请换一个 request_id 后重试";
core::Result<StreamRegistration> register_chat_stream(std::string_view request_id, std::uint64_t generation,
                                                      std::string_view session_id = {});
// Removes the entry only while it still belongs to that generation.
void unregister_chat_stream(std::string_view request_id, std::uint64_t generation);
// Signals the turn registered under the id; with none, keeps the cancel for a turn about to
// register (unless a turn of that id has just ended).
void cancel_registered_stream(std::string_view request_id);
bool is_chat_stream_registered(std::string_view request_id);
// The generation of the turn registered under the id, if any.
std::optional<std::uint64_t> registered_generation(std::string_view request_id);

// Cancels every turn of the session (their pending approvals settled first) and waits, up to
// `limit` on core::clock(), until each has ended: a turn unregisters only after its last write, so
// once this returns true nothing of those turns writes the session again. False when one still
// runs at the limit (its end then finds the session gone and writes nothing).
inline constexpr std::chrono::seconds kSessionTurnsEndLimit{15};
bool end_session_turns(std::string_view session_id, std::chrono::milliseconds limit = kSessionTurnsEndLimit);
// The same for every running turn, whatever its session (the history cleared, a data reset).
bool end_all_turns(std::chrono::milliseconds limit = kSessionTurnsEndLimit);

// The command: trims the id ("request_id 不能为空" for a blank one), settles the request's
// pending approvals, then signals the turn.
core::Status cancel_chat_assistant_stream(const std::string& request_id);

// ---- what another view of a session sees of its running turn ----------------------------------
// A page that opens a session while its turn runs (a second window, a reload, the desktop window
// beside a browser) did not send the turn and missed its events so far. So every `chat-stream-*`
// event of a registered turn goes out through emit_turn_event, which keeps it with the turn's
// entry, in the order the sinks got it, until the turn unregisters; running_turn_of_session gives
// them to that page, which replays them and follows the live ones from there. The token counts,
// which no page reads, are not kept. Safe from any thread: an event is kept and sent under its
// turn's own lock, never under the registry's.

// Sends the event (its payload carries `request_id`) to every sink, keeping it for its turn when
// one is registered under that id.
void emit_turn_event(std::string_view name, core::Json payload);

// The answer text a turn has shown, held once: the turn appends each `chat-stream-chunk` piece it
// sends here (emit_shown_chunk), reads its model call's text back from it, and the replay reads
// its text runs as ranges of it, so a turn's streamed text is not kept a second time for a page
// that opens the session late. Appended by the turn's thread, read from any (its own lock). The
// turn and every run that points into it share it, so a replay stays whole until the turn
// unregisters, whatever the turn let go of meanwhile.
class ShownText {
 public:
  // The piece appended; where it lies.
  std::pair<std::size_t, std::size_t> append(std::string_view piece);
  std::size_t size() const;
  // [begin, end) of the text appended to `out` (end past the text: to its end).
  void read(std::size_t begin, std::size_t end, std::string& out) const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A `chat-stream-chunk` of the turn whose shown text is `shown`: the piece goes into it, and the
// event out as emit_turn_event sends it, kept for the turn registered under `request_id` as a
// range of `shown` (a turn replaced under its id still sends into its own text; the newer turn's
// replay points at it as it points at its own).
void emit_shown_chunk(const std::shared_ptr<ShownText>& shown, std::string_view request_id, std::string_view chunk);

// For tests: the bytes of streamed text the running turns hold of their own (pieces that came
// without a turn's shown text: reasoning, and chunks sent through emit_turn_event) for the
// session's running turn, if any.
std::optional<std::size_t> own_kept_text_bytes_for_testing(std::string_view session_id);

// The turn running in the session, if any: {request_id, events: [{name, payload}, ...]}, the
// events in the order they went out, each run of streamed answer or reasoning text as one event,
// and an approval's `timeout_secs` counted from now (0 once it has passed).
std::optional<core::Json> running_turn_of_session(std::string_view session_id);

inline constexpr const char* kStreamCancelledMarker = "__ZELVIK_STREAM_CANCELLED__";
// True when the text, trimmed, is exactly the cancel marker.
bool is_stream_cancelled_marker(std::string_view text);

}  // namespace chat
