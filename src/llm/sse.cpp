/*
 * Gathers the streamed payloads of three model APIs into one common reply. The caller passes each
 * payload to handle(), which appends to the buffers of its state and forwards new text and
 * reasoning to the callbacks at once; false means that the provider ended the stream or reported
 * an error. finish() then builds the reply and is meant to be called once, since it moves the
 * buffers out. A recorded failure takes precedence there over everything gathered, and payloads
 * that are not JSON objects are skipped.
 */
#include "llm/sse.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "llm/http_common.hpp"

namespace llm {

using core::Json;

// Accepts a null pointer, so the result of find() can be passed straight in. A missing key, a null
// or a number in quotes gives no count at all, which callers can tell from a real 0.
std::optional<std::uint64_t> json_count(const Json* v) {
  if (!v || v->type() != Json::Type::UInt) return std::nullopt;
  return v->as_uint();
}

// Pieces with the same index build one call: id and name replace what was there, arguments are
// appended. The pieces {"x" and :1} for index 0 become {"x":1}, though neither is valid JSON by
// itself.
void ToolCallAccumulator::merge(const Json& piece) {
  // A piece without a usable index belongs to call 0.
  std::uint64_t index = 0;
  if (piece.is_object()) {
    if (auto i = json_count(piece.find("index"))) index = *i;
  }
  LlmToolCall& entry = calls_[index];
  if (!piece.is_object()) return;
  if (const Json* id = piece.find("id"); id && id->is_string()) entry.id = id->as_string();
  if (const Json* f = piece.find("function"); f && f->is_object()) {
    if (const Json* n = f->find("name"); n && n->is_string()) entry.name = n->as_string();
    if (const Json* a = f->find("arguments"); a && a->is_string()) entry.arguments += a->as_string();
  }
}

// Copies the calls in the iteration order of calls_ and drops the index, leaving the accumulator
// as it was.
std::vector<LlmToolCall> ToolCallAccumulator::collect_in_order() const {
  std::vector<LlmToolCall> out;
  out.reserve(calls_.size());
  for (const auto& [i, c] : calls_) out.push_back(c);
  return out;
}

// Streamed text wins over the input given at the block's start, and blank text counts as none: two
// spaces with a start input of {"q":1} give {"q":1}. With neither, the result is an empty object,
// so the arguments are never an empty string. The gathered text is trimmed but not parsed.
std::string tool_arguments_text(std::string_view gathered, const std::optional<Json>& start_input) {
  std::string_view t = core::trim(gathered);
  if (!t.empty()) return std::string(t);
  if (!start_input) return "{}";
  return start_input->dump();
}

std::string stream_error_text(std::string_view label, const Json& error) {
  std::string detail;
  if (error.is_object()) {
    const Json* msg = error.find("message");
    if (msg && msg->is_string()) detail = msg->as_string();
    const Json* type = error.find("type");
    // A type is put in front only when there is a message, giving "overloaded_error: Overloaded".
    // With a type alone the detail stays empty, so the dump below shows the whole object, type
    // included.
    if (type && type->is_string() && !detail.empty()) detail = type->as_string() + ": " + detail;
  } else if (error.is_string()) {
    detail = error.as_string();
  }
  if (detail.empty()) detail = error.dump();
  // Only the detail is shortened; the label and the fixed words stay whole.
  return fmt::format("{} 流式响应返回错误: {}", label, truncate_error_body(detail));
}

namespace {

// An empty list is normal: a payload that only reports usage can carry no choices.
const Json* first_choice(const Json& payload) {
  const Json* choices = payload.find("choices");
  if (!choices || !choices->is_array() || choices->items().empty()) return nullptr;
  return &choices->items().front();
}

// Walks down one key at a time and gives null as soon as a level is missing or is not an object,
// so callers need no check in between. The value at the end may have any type.
const Json* path(const Json* v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (!v || !v->is_object()) return nullptr;
    v = v->find(k);
  }
  return v;
}

// Points into the parsed payload, so the text must be copied before that goes out of scope. Null
// means no string, which is not the same as an empty one.
const std::string* text_at(const Json* v) { return v && v->is_string() ? &v->as_string() : nullptr; }

}  // namespace

// ---- OpenAI chat completions ---------------------------------------------------------------

bool OpenAiStreamState::handle(std::string_view payload) {
  // This end marker is not JSON, so it has to be compared before the parse, which would only skip
  // it.
  if (payload == "[DONE]") return false;
  auto parsed = core::parse_json(payload);
  if (!parsed || !parsed->is_object()) return true;
  const Json& p = *parsed;
  // A provider that fails mid-stream says so in a payload of its own; the answer so far is cut.
  if (const Json* err = p.find("error"); err && !err->is_null()) {
    failure_ = stream_error_text("OpenAI", *err);
    return false;
  }
  // Read before the choices, because the returns below would lose the counts of a payload without
  // any. Each count replaces the earlier one, and a payload that lacks it leaves the earlier one
  // in place.
  if (const Json* usage = p.find("usage"); usage && usage->is_object()) {
    auto pt = json_count(usage->find("prompt_tokens"));
    // Some compatible providers use the input and output names; they are tried only when the first
    // name gives no count.
    if (!pt) pt = json_count(usage->find("input_tokens"));
    if (pt) prompt_ = pt;
    auto ct = json_count(usage->find("completion_tokens"));
    if (!ct) ct = json_count(usage->find("output_tokens"));
    if (ct) completion_ = ct;
  }
  const Json* choice = first_choice(p);
  if (!choice || !choice->is_object()) return true;
  // A null reason in a later payload is not text and so does not wipe a word already seen.
  if (const auto* w = text_at(choice->find("finish_reason"))) finish_word_ = *w;
  const Json* delta = choice->find("delta");
  if (!delta || !delta->is_object()) return true;
  if (const auto* r = text_at(delta->find("reasoning_content")); r && !r->empty()) {
    reasoning_ += *r;
    if (on_reasoning_) on_reasoning_(*r);
  }
  if (const auto* c = text_at(delta->find("content")); c && !c->empty()) {
    content_ += *c;
    if (on_text_) on_text_(*c);
  }
  if (const Json* calls = delta->find("tool_calls"); calls && calls->is_array()) {
    for (const auto& piece : calls->items()) tools_.merge(piece);
  }
  return true;
}

core::Result<LlmStreamReply> OpenAiStreamState::finish() {
  if (failure_) return core::fail(*failure_);
  LlmStreamReply r;
  r.tool_calls = tools_.collect_in_order();
  // Tool calls alone make a valid reply, so they are collected before this test.
  if (content_.empty() && reasoning_.empty() && r.tool_calls.empty()) return core::fail("OpenAI 流式返回了空内容");
  r.content = std::move(content_);
  if (!reasoning_.empty()) r.reasoning = std::move(reasoning_);
  r.finish_reason = map_finish_reason(finish_word_, std::nullopt);
  r.prompt_tokens = prompt_;
  r.completion_tokens = completion_;
  return r;
}

// ---- Anthropic messages --------------------------------------------------------------------

void AnthropicStreamState::finish_block(ToolBlock b) {
  // Calls are listed in the order in which their blocks finish, not by index.
  tool_calls_.push_back(LlmToolCall{std::move(b.id), std::move(b.name), tool_arguments_text(b.json, b.start_input)});
}

// The events of one block are tied together by its index: a start opens it, deltas fill it and a
// stop closes it. Blocks may therefore overlap, and tool input waits in pending_ until its block
// is closed.
bool AnthropicStreamState::handle(std::string_view payload) {
  auto parsed = core::parse_json(payload);
  if (!parsed || !parsed->is_object()) return true;
  const Json& p = *parsed;
  const std::string* type_p = text_at(p.find("type"));
  const std::string type = type_p ? *type_p : std::string();
  const auto index = json_count(p.find("index"));

  if (type == "error") {
    const Json* err = p.find("error");
    // Without an error member the whole payload is described, so the failure still has a text.
    failure_ = stream_error_text("Anthropic", err ? *err : p);
    return false;
  }
  if (type == "message_start") {
    const Json* usage = path(&p, {"message", "usage"});
    if (usage && usage->is_object()) {
      if (auto v = json_count(usage->find("input_tokens"))) prompt_ = v;
      if (auto v = json_count(usage->find("output_tokens"))) completion_ = v;
    }
  } else if (type == "content_block_start") {
    // Later deltas could not be matched to a block without an index.
    if (!index) return true;
    const Json* block = p.find("content_block");
    const std::string* bt = text_at(path(block, {"type"}));
    if (!bt) return true;
    if (*bt == "thinking") {
      // Remembered so that a text_delta for this block is also treated as reasoning and not as
      // part of the answer.
      reasoning_blocks_.insert(*index);
      LlmThinkingBlock& t = thinking_[*index];
      if (const auto* s = text_at(path(block, {"thinking"}))) t.thinking = *s;
      if (const auto* s = text_at(path(block, {"signature"}))) t.signature = *s;
    } else if (*bt == "redacted_thinking") {
      // The data is kept for the reply's thinking blocks but adds nothing to the reasoning text.
      LlmThinkingBlock& t = thinking_[*index];
      t.redacted = true;
      if (const auto* s = text_at(path(block, {"data"}))) t.data = *s;
    } else if (*bt == "tool_use") {
      ToolBlock& tb = pending_[*index];
      if (const auto* s = text_at(path(block, {"id"}))) {
        auto t = core::trim(*s);
        // A blank id does not replace the value already there; the name below follows the same
        // rule.
        if (!t.empty()) tb.id = std::string(t);
      }
      if (const auto* s = text_at(path(block, {"name"}))) {
        auto t = core::trim(*s);
        if (!t.empty()) tb.name = std::string(t);
      }
      const Json* input = path(block, {"input"});
      // Kept apart from the streamed text as a fallback: tool_arguments_text uses it only when no
      // input_json_delta brought any.
      if (input && !input->is_null()) tb.start_input = *input;
      else tb.start_input.reset();
    }
  } else if (type == "content_block_delta") {
    const Json* delta = p.find("delta");
    const std::string* dt = text_at(path(delta, {"type"}));
    if (!dt) return true;
    if (*dt == "text_delta") {
      const auto* s = text_at(path(delta, {"text"}));
      if (!s || s->empty()) return true;
      if (index && reasoning_blocks_.contains(*index)) {
        reasoning_ += *s;
        thinking_[*index].thinking += *s;
        if (on_reasoning_) on_reasoning_(*s);
      } else {
        content_ += *s;
        if (on_text_) on_text_(*s);
      }
    } else if (*dt == "thinking_delta") {
      const auto* s = text_at(path(delta, {"thinking"}));
      if (!s || s->empty()) return true;
      reasoning_ += *s;
      // Without an index the text still reaches the reasoning and its callback, but no thinking
      // block can be filled.
      if (index) thinking_[*index].thinking += *s;
      if (on_reasoning_) on_reasoning_(*s);
    } else if (*dt == "signature_delta") {
      const auto* s = text_at(path(delta, {"signature"}));
      // A signature may come in pieces, so it is appended to what the block's start gave.
      if (s && index) thinking_[*index].signature += *s;
    } else if (*dt == "input_json_delta") {
      if (!index) return true;
      if (const auto* s = text_at(path(delta, {"partial_json"}))) pending_[*index].json += *s;
    }
  } else if (type == "content_block_stop") {
    if (!index) return true;
    auto it = pending_.find(*index);
    if (it != pending_.end()) {
      // Moved out first because the erase destroys the entry. Once erased, the block is not
      // finished a second time by message_stop. Stops of text and thinking blocks find nothing
      // here and pass.
      ToolBlock b = std::move(it->second);
      pending_.erase(it);
      finish_block(std::move(b));
    }
  } else if (type == "message_delta") {
    // Replaces the count from message_start and does not add to it, as the provider sends a
    // running total.
    if (auto v = json_count(path(&p, {"usage", "output_tokens"}))) completion_ = v;
    if (const auto* s = text_at(path(&p, {"delta", "stop_reason"}))) stop_word_ = *s;
  } else if (type == "message_stop") {
    // Tool blocks that never got their own stop are still turned into calls.
    for (auto& [i, b] : pending_) finish_block(std::move(b));
    pending_.clear();
    done_ = true;
    return false;
  }
  return true;
}

core::Result<LlmStreamReply> AnthropicStreamState::finish() {
  if (failure_) return core::fail(*failure_);
  // Without message_stop the answer was cut off: it must not pass as a finished one.
  if (!done_) return core::fail("Anthropic 流式响应不完整（未收到 message_stop）");
  LlmStreamReply r;
  r.tool_calls = std::move(tool_calls_);
  if (content_.empty() && reasoning_.empty() && r.tool_calls.empty()) return core::fail("Anthropic 流式返回了空内容");
  r.content = std::move(content_);
  if (!reasoning_.empty()) r.reasoning = std::move(reasoning_);
  // The stop word goes in as the second argument; the OpenAI state passes its word as the first.
  r.finish_reason = map_finish_reason(std::nullopt, stop_word_);
  r.prompt_tokens = prompt_;
  r.completion_tokens = completion_;
  // The blocks travel beside the joined reasoning text because each has its own signature or
  // redacted data.
  for (auto& [i, t] : thinking_) r.thinking_blocks.push_back(std::move(t));
  return r;
}

// ---- Gemini -----------------------------------------------------------------------------------

bool GeminiStreamState::handle(std::string_view payload) {
  auto parsed = core::parse_json(payload);
  if (!parsed || !parsed->is_object()) return true;
  const Json& p = *parsed;
  // An error counts as a failure only when the payload has no candidates; with both, the
  // candidates are read.
  if (const Json* err = p.find("error"); err && !err->is_null() && !p.find("candidates")) {
    failure_ = stream_error_text("Gemini", *err);
    return false;
  }
  if (const Json* usage = p.find("usageMetadata"); usage && usage->is_object()) {
    if (auto v = json_count(usage->find("promptTokenCount"))) prompt_ = v;
    if (auto v = json_count(usage->find("candidatesTokenCount"))) completion_ = v;
  }
  const Json* cands = p.find("candidates");
  if (!cands || !cands->is_array() || cands->items().empty()) return true;
  const Json& cand = cands->items().front();
  if (const auto* w = text_at(path(&cand, {"finishReason"}))) finish_word_ = *w;
  const Json* parts = path(&cand, {"content", "parts"});
  if (!parts || !parts->is_array()) return true;
  for (const auto& part : parts->items()) {
    if (!part.is_object()) continue;
    if (const auto* t = text_at(part.find("text")); t && !t->empty()) {
      const Json* thought = part.find("thought");
      // Only a boolean true marks reasoning; a missing flag or another type leaves the text in the
      // answer.
      if (thought && thought->is_bool() && thought->as_bool()) {
        reasoning_ += *t;
        if (on_reasoning_) on_reasoning_(*t);
      } else {
        content_ += *t;
        if (on_text_) on_text_(*t);
      }
    }
    // Not an else branch: one part can carry both text and a call.
    if (const Json* fc = part.find("functionCall")) {
      LlmToolCall call;
      if (const auto* n = text_at(path(fc, {"name"}))) call.name = *n;
      const Json* args = path(fc, {"args"});
      // The arguments arrive whole in one part, so nothing is gathered across payloads.
      call.arguments = args ? args->dump() : "{}";
      // No id is read from the part, so one is made here; the counter lives in the state and keeps
      // ids distinct across its payloads.
      call.id = fmt::format("gemini-tc-{}", ++counter_);
      // The signature sits on the part, beside functionCall and not inside it.
      if (const auto* sig = text_at(part.find("thoughtSignature")); sig && !sig->empty()) call.thought_signature = *sig;
      tool_calls_.push_back(std::move(call));
    }
  }
  return true;
}

core::Result<LlmStreamReply> GeminiStreamState::finish() {
  if (failure_) return core::fail(*failure_);
  LlmStreamReply r;
  if (content_.empty() && reasoning_.empty() && tool_calls_.empty()) return core::fail("Gemini 流式返回了空内容");
  using K = FinishReason::Kind;
  // A given word decides alone, so STOP stays Stop even when there are tool calls, and an unlisted
  // word such as SAFETY is kept under Other.
  if (finish_word_) {
    if (*finish_word_ == "STOP") r.finish_reason = {K::Stop, {}};
    else if (*finish_word_ == "MAX_TOKENS") r.finish_reason = {K::Length, {}};
    else r.finish_reason = {K::Other, *finish_word_};
  } else {
    // Reads tool_calls_, so it has to run before the move below empties it.
    r.finish_reason = {tool_calls_.empty() ? K::Stop : K::ToolCalls, {}};
  }
  r.tool_calls = std::move(tool_calls_);
  r.content = std::move(content_);
  if (!reasoning_.empty()) r.reasoning = std::move(reasoning_);
  r.prompt_tokens = prompt_;
  r.completion_tokens = completion_;
  return r;
}

}  // namespace llm
