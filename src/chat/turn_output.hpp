#pragma once
// What a streaming turn shows and keeps of its reply: each call emits the `chat-stream-*` event,
// updates the reply's segments and text, and writes the trace entry that go together, so that no
// step pairs them by hand. Not for other modules.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "chat/events.hpp"
#include "chat/running_turns.hpp"
#include "core/json.hpp"
#include "debug_trace/debug_trace.hpp"
#include "llm/types.hpp"

namespace chat {

class TurnOutput {
 public:
  TurnOutput(std::string request_id, debug_trace::DebugTrace trace);

  const std::string& request_id() const { return request_id_; }
  bool tracing() const { return trace_.enabled; }
  // A trace entry of its own (set-up, requests, answers, the finish).
  void trace(std::string_view kind, core::Json data);
  // Writes the trace file (the turn's last step).
  void write_trace();

  // ---- the answer text -----------------------------------------------------------------------
  // A model call (a try of it) starts: its streamed text starts empty.
  void begin_call();
  // A streamed piece, shown in `chat-stream-chunk` batches and kept in the turn's shown text.
  void stream(std::string_view piece);
  // The streamed text of the call under way, shown first where some is held back: a copy of it
  // out of the turn's shown text, which keeps it for a page that opens the session late.
  std::string call_text();
  // The call ended: what is still held back is shown at once.
  void flush_stream() { text_.flush(true); }
  // The streamed text of the call under way becomes part of the reply (a stop keeps what was shown).
  void keep_streamed();
  // A whole answer's text becomes part of the reply (already shown as it streamed).
  void answer(const std::string& content);
  // A notice of the turn: shown, kept in the segments and the reply.
  void notice(const std::string& text);
  // The stop notice kept: the reply as it ends (the trimmed notice alone for a blank reply,
  // nothing added when the reply already carries it). Shown apart, by show_stop.
  std::string stop(const std::string& notice);
  // The full stop notice shown, whatever stop() kept of it.
  void show_stop(const std::string& notice) const { emit_stream_chunk(request_id_, notice); }
  // A model failure's text ends the reply (joined with "\n\n" to the parts before it).
  std::string fail(const std::string& reply_error);
  // The reply parts as one text, and its length as the answer's bound weighs it (its bytes in the
  // log's JSON).
  std::string reply() const;
  std::size_t reply_bytes() const;
  // The reply as reply() gives it, its parts given up for it (at the end, where an answer near
  // its bound is otherwise held once more for every copy).
  std::string take_reply();
  // The segments and the reply's parts let go, once the end has what it writes of them.
  void release_reply();

  // ---- thinking and usage ----------------------------------------------------------------------
  void thinking(std::string_view piece) const { emit_thinking_chunk(request_id_, piece); }
  void thinking_done(std::string_view full) const { emit_thinking_done(request_id_, full); }
  void token_usage(const TokenUsageEvent& e) const { emit_token_usage(request_id_, e); }

  // ---- tool cards --------------------------------------------------------------------------------
  // A call refused before it was shown: its card, failed with `why`.
  void tool_blocked(const llm::LlmToolCall& call, const std::string& why);
  // A call that passed the rules, shown (and traced) in its round; it waits for approval when asked.
  // `real_places`: where the call's paths really lead, for the card of one that asks.
  void tool_shown(std::uint64_t round, const llm::LlmToolCall& call, bool requires_approval,
                  const std::vector<std::filesystem::path>& real_places = {});
  void tool_pending(std::string_view call_id, const std::optional<std::string>& note, std::uint64_t timeout_secs,
                    const PendingFacts& facts = {}) const {
    emit_tool_pending(request_id_, call_id, note, timeout_secs, facts);
  }
  void tool_rejected(std::string_view call_id, const char* reason, std::optional<std::uint64_t> secs);
  // A call the turn answered itself (clarification, todos, pets, delegated tasks).
  void tool_answered(std::string_view call_id, std::string_view name, const agent::ToolResult& r);
  // A call that ran in the round, its result traced as well.
  void tool_ran(std::uint64_t round, std::string_view call_id, std::string_view name, const agent::ToolResult& r);
  // A card settled as failed without a result event (a clarification that got no answer).
  void tool_settled(std::string_view call_id, std::string_view name, const std::string& error);
  void todos(const std::vector<TodoEntry>& list) const { emit_todos_update(request_id_, list); }
  void clarification(std::string_view call_id, std::string_view question, std::string_view type,
                     const std::optional<std::string>& context,
                     const std::optional<std::vector<std::string>>& options) const {
    emit_clarification(request_id_, call_id, question, type, context, options);
  }

  // ---- the end -------------------------------------------------------------------------------------
  void error(std::string_view text, core::ErrorCode kind) const { emit_stream_error(request_id_, text, kind); }
  void done() const { emit_stream_done(request_id_); }
  const SegmentList& segments() const { return segments_; }

 private:
  std::string request_id_;
  debug_trace::DebugTrace trace_;
  std::vector<std::string> reply_parts_;
  SegmentList segments_;
  // Every piece of answer text the turn streamed, held once (see ShownText).
  std::shared_ptr<ShownText> shown_;
  StreamText text_;
  // Where the model call under way began in shown_, so that a stop keeps what was already shown.
  std::size_t call_from_ = 0;
};

}  // namespace chat
