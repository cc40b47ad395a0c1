/*
 * Keeps the events, the segments, the reply parts and the trace of one turn in step. Streamed
 * pieces pass through `text_` into `shown_`, where `call_from_` marks the start of the current
 * model call. They join the reply only through answer() or keep_streamed(). At the end stop(),
 * fail() or reply() builds the final text from the parts; take_reply() and release_reply() empty
 * them, so they come last.
 */
#include "chat/turn_output.hpp"

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "llm/stream.hpp"

namespace chat {

namespace {

constexpr std::size_t kPreviewChars = 500;

}  // namespace

// Members are initialised in the order the class declares them: `request_id_` copies the id before
// `text_` takes it by move, and `shown_` exists before `text_` shares it. Reordering the
// declarations would break this.
TurnOutput::TurnOutput(std::string request_id, debug_trace::DebugTrace trace)
    : request_id_(request_id),
      trace_(std::move(trace)),
      shown_(std::make_shared<ShownText>()),
      text_(std::move(request_id), shown_) {}

void TurnOutput::trace(std::string_view kind, core::Json data) {
  debug_trace::record_trace_event(trace_, std::string(kind), std::move(data));
}

void TurnOutput::write_trace() { debug_trace::write_debug_trace(trace_); }

void TurnOutput::begin_call() {
  // The flush comes before the mark is taken; text still held back from the previous call would
  // otherwise count as the new call's.
  text_.flush(true);
  call_from_ = shown_->size();
}

void TurnOutput::stream(std::string_view piece) { text_.append(piece); }

std::string TurnOutput::call_text() {
  text_.flush(true);
  std::string out;
  shown_->read(call_from_, std::string::npos, out);
  return out;
}

void TurnOutput::keep_streamed() {
  std::string text = call_text();
  // Moving the mark keeps a second call from adding the same text again: with the mark at 40 and
  // the size at 52, the part is what lies from 40 on, and the next read starts at 52.
  call_from_ = shown_->size();
  if (text.empty()) return;
  segments_.append_text(text);
  reply_parts_.push_back(std::move(text));
}

void TurnOutput::answer(const std::string& content) {
  // An empty part would make fail() put a blank line before an error that has nothing ahead of it.
  if (content.empty()) return;
  reply_parts_.push_back(content);
  segments_.append_text(content);
}

void TurnOutput::notice(const std::string& text) {
  emit_stream_chunk(request_id_, text);
  segments_.append_text(text);
  reply_parts_.push_back(text);
}

// With the notice "\n\nStopped.", the reply "Hello" becomes "Hello\n\nStopped.", a blank reply
// becomes "Stopped.", and a reply already containing "Stopped." is unchanged. The notice goes into
// the segments but not into the parts, so a later reply() does not include it.
std::string TurnOutput::stop(const std::string& notice) {
  const std::string trimmed(core::trim(notice));
  std::string out = reply();
  if (core::is_blank(out)) {
    out = trimmed;
    segments_.append_text(trimmed);
  } else if (out.find(trimmed) == std::string::npos) {
    out += notice;
    segments_.append_text(notice);
  }
  return out;
}

std::string TurnOutput::fail(const std::string& reply_error) {
  text_.flush(true);
  // Read before the push below, after which the list is never empty.
  const bool had_parts = !reply_parts_.empty();
  reply_parts_.push_back(reply_error);
  // The segments get the separator by hand, while join() puts it between all parts: "A", "B" and
  // the error "E" return "A\n\nB\n\nE", though reply() would give "AB" for the first two.
  segments_.append_text(had_parts ? "\n\n" + reply_error : reply_error);
  return core::join(reply_parts_, "\n\n");
}

std::string TurnOutput::reply() const { return core::join(reply_parts_, ""); }

std::string TurnOutput::take_reply() {
  // A single part is moved out instead of copied.
  std::string out = reply_parts_.size() == 1 ? std::move(reply_parts_.front()) : reply();
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<std::string>().swap(reply_parts_);
  return out;
}

void TurnOutput::release_reply() {
  std::vector<std::string>().swap(reply_parts_);
  segments_ = SegmentList();
}

std::size_t TurnOutput::reply_bytes() const {
  std::size_t n = 0;
  for (const auto& p : reply_parts_) n += llm::answer_weight(p);
  return n;
}

void TurnOutput::tool_blocked(const llm::LlmToolCall& call, const std::string& why) {
  // The card is entered first, so that there is one to complete as failed; the two events below
  // follow the same order.
  segments_.upsert_tool(request_id_, call.id, call.name, call.arguments, false);
  segments_.complete_tool(request_id_, call.id, call.name, false, "", why);
  emit_tool_call(request_id_, call.id, call.name, call.arguments, false);
  emit_tool_result(request_id_, call.id, call.name, false, "", why);
}

void TurnOutput::tool_shown(std::uint64_t round, const llm::LlmToolCall& call, bool requires_approval,
                            const std::vector<std::filesystem::path>& real_places) {
  // The real paths go into the event only; the trace and the segments carry the arguments as the
  // model gave them.
  std::vector<std::string> real;
  for (const auto& p : real_places) real.push_back(core::path_display_string(p));
  emit_tool_call(request_id_, call.id, call.name, call.arguments, requires_approval, real);
  trace("tool_call", core::Json::object({{"round", round},
                                         {"call_id", call.id},
                                         {"name", call.name},
                                         {"arguments", call.arguments},
                                         {"requires_approval", requires_approval}}));
  segments_.upsert_tool(request_id_, call.id, call.name, call.arguments, requires_approval);
}

void TurnOutput::tool_rejected(std::string_view call_id, const char* reason, std::optional<std::uint64_t> secs) {
  segments_.reject_tool(request_id_, call_id, reason, secs);
  emit_tool_rejected(request_id_, call_id, reason, secs);
}

void TurnOutput::tool_answered(std::string_view call_id, std::string_view name, const agent::ToolResult& r) {
  segments_.complete_tool(request_id_, call_id, name, r.success, r.output, r.error);
  emit_tool_result(request_id_, call_id, name, r.success, r.output, r.error);
}

void TurnOutput::tool_ran(std::uint64_t round, std::string_view call_id, std::string_view name,
                          const agent::ToolResult& r) {
  emit_tool_result(request_id_, call_id, name, r.success, r.output, r.error);
  // The trace holds a shortened preview, cut by a UTF-8 aware helper, so a large output does not
  // fill it; `output_length` still gives the full size. A missing error is written as a default
  // Json value.
  trace("tool_result", core::Json::object({{"round", round},
                                           {"call_id", call_id},
                                           {"name", name},
                                           {"success", r.success},
                                           {"output_length", r.output.size()},
                                           {"output_preview", std::string(core::utf8_prefix(r.output, kPreviewChars))},
                                           {"error", r.error ? core::Json(*r.error) : core::Json()}}));
  segments_.complete_tool(request_id_, call_id, name, r.success, r.output, r.error);
}

void TurnOutput::tool_settled(std::string_view call_id, std::string_view name, const std::string& error) {
  segments_.complete_tool(request_id_, call_id, name, false, "", error);
}

}  // namespace chat
