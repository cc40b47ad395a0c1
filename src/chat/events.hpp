#pragma once
// The `chat-stream-*` events of a streaming turn, the batching of streamed answer text, and the
// reply segments (the ordered text pieces and tool calls of one assistant reply, stored with the
// assistant message).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace chat {

// ---- events ----------------------------------------------------------------------------------
// Every payload carries request_id. Failures to deliver are dropped: the turn goes on.
//
// Where they go: each emit_* builds its payload and hands it to core::emit_event
// (core/events.hpp), which passes it to every sink attached with core::add_event_sink. Each shell
// attaches one at start-up: the desktop window its BridgeSink (shell/desktop/bridge.cpp, which
// posts to the GTK main loop and dispatches the event into every open page), `zelvik --serve` its
// StreamSink (shell/serve/serve.cpp, which posts to its loop and writes the event to every open
// event stream). The page subscribes by the event's name (`listen` in web/src/lib/invoke.ts). A test
// attaches its own (chat::testing::EventLog in chat/test_support.hpp) to read what a turn sent.
// A pet's own events (`chat-stream-pet-tool-call`, `-tool-result`, `-clarification`) are built in
// chat/pet.cpp and go to core::emit_event the same way.

void emit_stream_chunk(std::string_view request_id, std::string_view chunk);
void emit_thinking_chunk(std::string_view request_id, std::string_view chunk);
void emit_thinking_done(std::string_view request_id, std::string_view full_thinking);

struct TokenUsageEvent {
  std::uint64_t round = 0;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> total_prompt_tokens;
  std::optional<std::uint64_t> total_completion_tokens;
  std::uint64_t estimated_context_tokens = 0;
};
void emit_token_usage(std::string_view request_id, const TokenUsageEvent& e);

// `real_paths`: where a file tool's paths really lead (through every link) where that is not the
// path the model gave, for the card of a call that asks; the key follows the others, and only
// where there is one.
void emit_tool_call(std::string_view request_id, std::string_view call_id, std::string_view name,
                    std::string_view arguments, bool requires_approval, const std::vector<std::string>& real_paths = {});
// What contained lines changed where an asking command runs, for its card: the files (as shown;
// a file the command names first), those past them counted, whether the walk looked at every
// entry, and whether it found anything at all (not: `paths` is the folder it could not look at
// whole).
struct SandboxWrittenFacts {
  std::vector<std::string> paths;
  std::size_t more = 0;
  bool complete = true;
  bool found = true;
};
// What an asking command's card says beside its note: the user's same-command grant for it was
// spent by a contained line ("same_spent": true), and what a contained line changed where it runs
// or in a file it names ("sandbox_written": {"paths", "more", "complete", "found"}). Each key only
// when it says something.
struct PendingFacts {
  bool same_spent = false;
  std::optional<SandboxWrittenFacts> sandbox_written;
};
// `note`: why the call asks although it would have run unasked (the card shows it). `timeout_secs`:
// how long the approval waits from now (the card counts it down).
void emit_tool_pending(std::string_view request_id, std::string_view call_id,
                       const std::optional<std::string>& note = std::nullopt,
                       std::optional<std::uint64_t> timeout_secs = std::nullopt, const PendingFacts& facts = {});
void emit_tool_result(std::string_view request_id, std::string_view call_id, std::string_view name, bool success,
                      std::string_view output, const std::optional<std::string>& error);
// reason: "user_rejected", "timeout" or "cancelled"; timeout_secs only with "timeout".
void emit_tool_rejected(std::string_view request_id, std::string_view call_id, std::string_view reason,
                        std::optional<std::uint64_t> timeout_secs);

struct TodoEntry {
  std::string id;
  std::string content;
  std::string status;
};
void emit_todos_update(std::string_view request_id, const std::vector<TodoEntry>& todos);

void emit_clarification(std::string_view request_id, std::string_view call_id, std::string_view question,
                        std::string_view clarification_type, const std::optional<std::string>& context,
                        const std::optional<std::vector<std::string>>& options);
// {request_id, error}, then error_kind (the error's kind word) when it has one.
void emit_stream_error(std::string_view request_id, std::string_view error, core::ErrorCode kind = {});
void emit_stream_done(std::string_view request_id);

class ShownText;  // running_turns.hpp

// ---- answer text batching --------------------------------------------------------------------

// While fewer than 384 characters are pending, at most one `chat-stream-chunk` per 32 ms (the
// first of a turn goes out at once). Checked only when a piece arrives: there is no timer, so
// whoever ends a model call flushes with force. What goes out is kept in `shown` (the turn's
// text, read back from there).
class StreamText {
 public:
  static constexpr std::size_t kReleaseChars = 384;
  static constexpr std::chrono::milliseconds kHold{32};

  StreamText(std::string request_id, std::shared_ptr<ShownText> shown)
      : request_id_(std::move(request_id)), shown_(std::move(shown)) {}
  void append(std::string_view text);
  void flush(bool force);

 private:
  std::string request_id_;
  std::shared_ptr<ShownText> shown_;
  std::string pending_;
  std::size_t pending_chars_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_emit_;
};

// ---- reply segments --------------------------------------------------------------------------

struct ToolCallResult {
  bool success = false;
  std::string output;
  std::optional<std::string> error;
};

struct StreamSegment {
  enum class Kind { Text, ToolCall };
  Kind kind = Kind::Text;
  std::string segment_id;
  std::string content;  // text
  // tool call
  std::string request_id;
  std::string call_id;
  std::string name;
  std::string arguments;
  std::string status;  // "pending", "executing", "done", "rejected"
  bool requires_approval = false;
  std::optional<std::string> rejected_reason;
  std::optional<std::uint64_t> rejected_timeout_secs;
  std::optional<ToolCallResult> result;
  bool collapsed = false;
};

class SegmentList {
 public:
  void append_text(std::string_view text);
  void upsert_tool(std::string_view request_id, std::string_view call_id, std::string_view name,
                   const std::optional<std::string>& arguments, bool requires_approval);
  void complete_tool(std::string_view request_id, std::string_view call_id, std::string_view name, bool success,
                     std::string_view output, const std::optional<std::string>& error);
  void reject_tool(std::string_view request_id, std::string_view call_id, std::string_view reason,
                   std::optional<std::uint64_t> timeout_secs);
  StreamSegment* find_tool(std::string_view request_id, std::string_view call_id);
  // {"segments":[…]} when some segment is a tool call; none for a text-only reply.
  std::optional<core::Json> to_json() const;
  const std::vector<StreamSegment>& items() const { return items_; }

 private:
  StreamSegment& upsert(std::string_view request_id, std::string_view call_id, std::string_view name,
                        const std::optional<std::string>& arguments, bool requires_approval);
  std::vector<StreamSegment> items_;
};

// A trimmed tool name, "tool_call" for a blank one.
std::string tool_name_or_default(std::string_view name);

}  // namespace chat
