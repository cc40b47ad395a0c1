/*
 * Turns what happens in a streaming turn into named JSON events, and separately builds the segment
 * list of the reply. The emit functions each assemble a payload and pass it through one helper to
 * the registry, while answer text goes through StreamText, which gathers small pieces and releases
 * them by size, by time or when forced. SegmentList sends nothing: it merges text, tracks each
 * tool call from pending or executing to done or rejected, and serialises the result. The two
 * sides share no state, so a caller that wants a tool call both shown and stored has to tell both.
 */
#include "chat/events.hpp"

#include <fmt/format.h>

#include "chat/running_turns.hpp"
#include "core/clock.hpp"
#include "core/strings.hpp"

namespace chat {

using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

// An absent value still yields a Json, so the key stays in the payload. Payloads that must leave a
// key out test the optional themselves before adding it.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }
Json opt_count(const std::optional<std::uint64_t>& n) { return n ? Json(*n) : Json(); }

// Through the registry, which keeps a running turn's events for a page that opens its session late.
void emit(std::string_view name, JsonObject payload) { emit_turn_event(name, Json(std::move(payload))); }

}  // namespace

// Each payload's keys go out in the order written here. The thinking chunk, thinking done and
// token usage payloads are written in ascending key order: the order those events have always had.

void emit_stream_chunk(std::string_view request_id, std::string_view chunk) {
  emit("chat-stream-chunk", {{"request_id", request_id}, {"chunk", chunk}});
}

void emit_thinking_chunk(std::string_view request_id, std::string_view chunk) {
  emit("chat-stream-thinking-chunk", {{"chunk", chunk}, {"request_id", request_id}});
}

void emit_thinking_done(std::string_view request_id, std::string_view full_thinking) {
  emit("chat-stream-thinking-done", {{"full_thinking", full_thinking}, {"request_id", request_id}});
}

// The four optional counts keep their keys even when nothing was reported; round and the context
// estimate always hold a number.
void emit_token_usage(std::string_view request_id, const TokenUsageEvent& e) {
  emit("chat-stream-token-usage", {{"completion_tokens", opt_count(e.completion_tokens)},
                                   {"estimated_context_tokens", e.estimated_context_tokens},
                                   {"prompt_tokens", opt_count(e.prompt_tokens)},
                                   {"request_id", request_id},
                                   {"round", e.round},
                                   {"total_completion_tokens", opt_count(e.total_completion_tokens)},
                                   {"total_prompt_tokens", opt_count(e.total_prompt_tokens)}});
}

void emit_tool_call(std::string_view request_id, std::string_view call_id, std::string_view name,
                    std::string_view arguments, bool requires_approval, const std::vector<std::string>& real_paths) {
  JsonObject payload{{"request_id", request_id},
                     {"call_id", call_id},
                     {"name", name},
                     {"arguments", arguments},
                     {"requires_approval", requires_approval}};
  // The key is left out when there are no paths, so its presence alone says that a real path
  // differs from the given one.
  if (!real_paths.empty()) {
    JsonArray paths;
    for (const auto& p : real_paths) paths.emplace_back(p);
    payload.emplace_back("real_paths", Json(std::move(paths)));
  }
  emit("chat-stream-tool-call", std::move(payload));
}

// Every key after call_id is added only when it has something to say; same_spent is therefore sent
// as true or not at all.
void emit_tool_pending(std::string_view request_id, std::string_view call_id, const std::optional<std::string>& note,
                       std::optional<std::uint64_t> timeout_secs, const PendingFacts& facts) {
  JsonObject payload{{"request_id", request_id}, {"call_id", call_id}};
  if (note) payload.emplace_back("note", opt_text(note));
  if (timeout_secs) payload.emplace_back("timeout_secs", *timeout_secs);
  if (facts.same_spent) payload.emplace_back("same_spent", true);
  if (const auto& w = facts.sandbox_written) {
    JsonArray paths;
    for (const auto& p : w->paths) paths.emplace_back(p);
    payload.emplace_back("sandbox_written", core::Json::object({{"paths", Json(std::move(paths))},
                                                                {"more", w->more},
                                                                {"complete", w->complete},
                                                                {"found", w->found}}));
  }
  emit("chat-stream-tool-pending", std::move(payload));
}

void emit_tool_result(std::string_view request_id, std::string_view call_id, std::string_view name, bool success,
                      std::string_view output, const std::optional<std::string>& error) {
  emit("chat-stream-tool-result", {{"request_id", request_id},
                                   {"call_id", call_id},
                                   {"name", name},
                                   {"success", success},
                                   {"output", output},
                                   {"error", opt_text(error)}});
}

void emit_tool_rejected(std::string_view request_id, std::string_view call_id, std::string_view reason,
                        std::optional<std::uint64_t> timeout_secs) {
  emit("chat-stream-tool-rejected", {{"request_id", request_id},
                                     {"call_id", call_id},
                                     {"reason", reason},
                                     {"timeout_secs", opt_count(timeout_secs)}});
}

// Sends the whole list each time, not a difference, so an empty vector goes out as an empty array.
void emit_todos_update(std::string_view request_id, const std::vector<TodoEntry>& todos) {
  core::JsonArray list;
  list.reserve(todos.size());
  for (const auto& t : todos) {
    list.push_back(Json::object({{"id", t.id}, {"content", t.content}, {"status", t.status}}));
  }
  emit("chat-stream-todos-update", {{"request_id", request_id}, {"todos", Json(std::move(list))}});
}

void emit_clarification(std::string_view request_id, std::string_view call_id, std::string_view question,
                        std::string_view clarification_type, const std::optional<std::string>& context,
                        const std::optional<std::vector<std::string>>& options) {
  // Absent options stay a default Json while a present but empty list becomes an empty array,
  // which keeps the two cases apart for the receiver.
  Json opts;
  if (options) {
    opts = Json::array();
    for (const auto& o : *options) opts.push(Json(o));
  }
  emit("chat-stream-clarification", {{"request_id", request_id},
                                     {"call_id", call_id},
                                     {"question", question},
                                     {"clarification_type", clarification_type},
                                     {"context", opt_text(context)},
                                     {"options", std::move(opts)}});
}

void emit_stream_error(std::string_view request_id, std::string_view error, core::ErrorCode kind) {
  JsonObject payload{{"request_id", request_id}, {"error", error}};
  // An error without a kind sends no error_kind key rather than an empty word.
  if (!kind.empty()) payload.emplace_back("error_kind", kind.word());
  emit("chat-stream-error", std::move(payload));
}

void emit_stream_done(std::string_view request_id) { emit("chat-stream-done", {{"request_id", request_id}}); }

// ---- StreamText ------------------------------------------------------------------------------

void StreamText::append(std::string_view text) {
  pending_.append(text);
  // Counted piece by piece, so the release check never has to recount the whole pending text.
  pending_chars_ += core::char_count(text);
  flush(false);
}

// Holds text back only while all of these are true: not forced, fewer than 384 characters pending,
// something sent before, and under 32 ms since then. Say a chunk went out at 0 ms: 50 characters
// arriving at 10 ms wait, and 340 more at 20 ms make 390 and go out at once. Had the second piece
// been short and come at 32 ms, the time alone would have released it.
void StreamText::flush(bool force) {
  // Even a forced flush sends nothing when nothing is pending, so ending a call twice produces no
  // empty chunk and leaves last_emit_ alone.
  if (pending_.empty()) return;
  const auto now = core::clock().steady();
  if (!force && pending_chars_ < kReleaseChars && last_emit_ && now - *last_emit_ < kHold) return;
  std::string chunk;
  chunk.swap(pending_);
  pending_chars_ = 0;
  emit_shown_chunk(shown_, request_id_, chunk);
  // Uses the time read before emitting, so time spent delivering the chunk counts towards the next
  // hold.
  last_emit_ = now;
}

// ---- SegmentList -----------------------------------------------------------------------------

std::string tool_name_or_default(std::string_view name) {
  auto t = core::trim(name);
  return t.empty() ? std::string("tool_call") : std::string(t);
}

// Consecutive text grows the last segment; only text that follows a tool call, or comes first,
// opens a new one. That keeps the order in which text and calls alternated.
void SegmentList::append_text(std::string_view text) {
  if (text.empty()) return;
  if (!items_.empty() && items_.back().kind == StreamSegment::Kind::Text) {
    items_.back().content.append(text);
    return;
  }
  StreamSegment s;
  s.kind = StreamSegment::Kind::Text;
  // Numbered by position in the whole list, not among texts: text, tool call, text gives text-1
  // and text-3. Ids stay unique because segments are only ever appended.
  s.segment_id = fmt::format("text-{}", items_.size() + 1);
  s.content = std::string(text);
  items_.push_back(std::move(s));
}

// Both ids must match, so equal call ids from different requests stay separate. The pointer is
// null when there is no such call, and a later append to the list can invalidate it.
StreamSegment* SegmentList::find_tool(std::string_view request_id, std::string_view call_id) {
  for (auto& s : items_) {
    if (s.kind == StreamSegment::Kind::ToolCall && s.request_id == request_id && s.call_id == call_id) return &s;
  }
  return nullptr;
}

// Finds or creates the segment of a tool call, which lets completion and rejection work even for a
// call that was never recorded. For a known call it fills gaps instead of overwriting, because
// those two callers pass no arguments, and rejection passes only the generic name.
StreamSegment& SegmentList::upsert(std::string_view request_id, std::string_view call_id, std::string_view name,
                                   const std::optional<std::string>& arguments, bool requires_approval) {
  const std::string tool_name = tool_name_or_default(name);
  std::string args;
  if (arguments && !core::is_blank(*arguments)) args = std::string(core::trim(*arguments));
  else args = Json::object({{"call_id", call_id}}).dump();
  const char* status = requires_approval ? "pending" : "executing";

  if (StreamSegment* s = find_tool(request_id, call_id)) {
    if (core::is_blank(s->name) || s->name == "tool_call") s->name = tool_name;
    if (core::is_blank(s->arguments) || s->arguments == "{}") s->arguments = args;
    // Updated even for a finished call. Since complete_tool passes false, a call that once asked
    // for approval is stored as not requiring it after it completes.
    s->requires_approval = requires_approval;
    // Done and rejected are end states here: a repeated announcement cannot reopen the call or
    // wipe the reason for its rejection.
    if (s->status != "done" && s->status != "rejected") {
      s->status = status;
      s->rejected_reason.reset();
      s->rejected_timeout_secs.reset();
    }
    return *s;
  }
  StreamSegment s;
  s.kind = StreamSegment::Kind::ToolCall;
  s.segment_id = fmt::format("tool-call-{}-{}", request_id, call_id);
  s.request_id = std::string(request_id);
  s.call_id = std::string(call_id);
  s.name = tool_name;
  s.arguments = std::move(args);
  s.status = status;
  s.requires_approval = requires_approval;
  items_.push_back(std::move(s));
  // Refers into the vector, so it must be used before the next segment is appended.
  return items_.back();
}

void SegmentList::upsert_tool(std::string_view request_id, std::string_view call_id, std::string_view name,
                              const std::optional<std::string>& arguments, bool requires_approval) {
  upsert(request_id, call_id, name, arguments, requires_approval);
}

void SegmentList::complete_tool(std::string_view request_id, std::string_view call_id, std::string_view name,
                                bool success, std::string_view output, const std::optional<std::string>& error) {
  StreamSegment& s = upsert(request_id, call_id, name, std::nullopt, false);
  // Unlike upsert, this replaces a known name too, and a blank one becomes "tool_call".
  s.name = tool_name_or_default(name);
  s.status = "done";
  // upsert leaves a rejected segment's reason in place, so it has to be cleared here or a done
  // call would still carry it.
  s.rejected_reason.reset();
  s.rejected_timeout_secs.reset();
  s.result = ToolCallResult{success, std::string(output), error};
  s.collapsed = true;
}

void SegmentList::reject_tool(std::string_view request_id, std::string_view call_id, std::string_view reason,
                              std::optional<std::uint64_t> timeout_secs) {
  StreamSegment& s = upsert(request_id, call_id, "tool_call", std::nullopt, true);
  s.status = "rejected";
  // Only a timeout keeps its seconds. Of the other reasons, "cancelled" is kept and anything else
  // is stored as "user_rejected".
  if (reason == "timeout") {
    s.rejected_reason = "timeout";
    s.rejected_timeout_secs = timeout_secs;
  } else {
    s.rejected_reason = reason == "cancelled" ? "cancelled" : "user_rejected";
    s.rejected_timeout_secs.reset();
  }
  // A rejected call stays expanded, whereas a completed one is collapsed.
  s.collapsed = false;
}

std::optional<Json> SegmentList::to_json() const {
  // A reply with only text, or with no segments at all, returns nothing.
  bool any_tool = false;
  for (const auto& s : items_) any_tool = any_tool || s.kind == StreamSegment::Kind::ToolCall;
  if (!any_tool) return std::nullopt;
  core::JsonArray list;
  list.reserve(items_.size());
  for (const auto& s : items_) {
    if (s.kind == StreamSegment::Kind::Text) {
      list.push_back(Json::object({{"content", s.content}, {"segmentId", s.segment_id}, {"type", "text"}}));
      continue;
    }
    // Keys are added in ascending order, which is why the optional rejection keys are inserted
    // between name and requestId and not at the end. Absent values leave their key out here,
    // unlike in the tool result event, where error is always present.
    JsonObject call{{"arguments", s.arguments}, {"callId", s.call_id}, {"collapsed", s.collapsed}, {"name", s.name}};
    if (s.rejected_reason) call.emplace_back("rejectedReason", *s.rejected_reason);
    if (s.rejected_timeout_secs) call.emplace_back("rejectedTimeoutSecs", *s.rejected_timeout_secs);
    call.emplace_back("requestId", s.request_id);
    call.emplace_back("requiresApproval", s.requires_approval);
    if (s.result) {
      JsonObject r;
      if (s.result->error) r.emplace_back("error", *s.result->error);
      r.emplace_back("output", s.result->output);
      r.emplace_back("success", s.result->success);
      call.emplace_back("result", Json(std::move(r)));
    }
    call.emplace_back("status", s.status);
    list.push_back(Json::object({{"segmentId", s.segment_id}, {"toolCall", Json(std::move(call))}, {"type", "tool_call"}}));
  }
  return Json::object({{"segments", Json(std::move(list))}});
}

}  // namespace chat
