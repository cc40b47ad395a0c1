/*
 * Translates between the program's own chat messages and the Anthropic messages protocol, in both
 * directions. On the way out the message list is split into system text and turns, wrapped into a
 * body with sorted keys, and paired with a URL and headers. On the way back a one-shot reply is
 * read in one step, while a stream is fed event by event to handle(), which gathers text,
 * reasoning, tool calls and token counts until it returns false. finish() then judges what was
 * gathered and moves it out, so it is called once, after the last event.
 */
#include "llm/anthropic.hpp"

#include "core/strings.hpp"
#include "llm/wire_json.hpp"

namespace llm {

using core::Json;
using core::JsonObject;

namespace {

// Tool results wait here until the next turn of another kind: they travel as one user turn.
void flush_pending_user_blocks(Json& out, Json& pending) {
  if (pending.size() == 0) return;
  out.push(sorted_object({{"role", "user"}, {"content", std::move(pending)}}));
  // The old value was moved into the turn above, so pending starts again as an empty array that
  // can take the next result.
  pending = Json::array();
}

void push_thinking_blocks(Json& blocks, const std::vector<LlmThinkingBlock>& thinking) {
  for (const auto& t : thinking) {
    if (t.redacted) {
      blocks.push(sorted_object({{"type", "redacted_thinking"}, {"data", t.data}}));
    } else {
      blocks.push(sorted_object({{"type", "thinking"}, {"thinking", t.thinking}, {"signature", t.signature}}));
    }
  }
}

}  // namespace

// Walks the list once, appending to out in order. A system message is taken aside without
// flushing, so tool results on either side of it still land in the same user turn: tool, system,
// tool gives one turn with two results.
std::pair<std::string, Json> convert_messages_for_anthropic(const std::vector<LlmMessage>& messages) {
  std::string system;
  Json out = Json::array();
  Json pending = Json::array();
  for (const auto& m : messages) {
    if (m.role == "system") {
      system += m.content;
      system += '\n';
      continue;
    }
    if (m.role == "tool") {
      pending.push(sorted_object(
          {{"type", "tool_result"}, {"tool_use_id", m.tool_call_id.value_or("")}, {"content", m.content}}));
      continue;
    }
    flush_pending_user_blocks(out, pending);
    // The presence of the list decides, not its length or the role: a message with a set but empty
    // list also goes out as an assistant turn made of blocks. Thinking comes first, then text,
    // then the calls.
    if (m.tool_calls) {
      Json blocks = Json::array();
      push_thinking_blocks(blocks, m.thinking_blocks);
      if (!m.content.empty()) blocks.push(sorted_object({{"type", "text"}, {"text", m.content}}));
      for (const auto& c : *m.tool_calls) {
        blocks.push(sorted_object(
            {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", parse_arguments(c.arguments)}}));
      }
      out.push(sorted_object({{"role", "assistant"}, {"content", std::move(blocks)}}));
    } else if (m.role == "assistant") {
      // Without thinking the content stays a plain string; with it the turn needs the block form,
      // because the thinking has to stand ahead of the text.
      if (m.thinking_blocks.empty()) {
        out.push(sorted_object({{"role", "assistant"}, {"content", m.content}}));
      } else {
        Json blocks = Json::array();
        push_thinking_blocks(blocks, m.thinking_blocks);
        if (!m.content.empty()) blocks.push(sorted_object({{"type", "text"}, {"text", m.content}}));
        out.push(sorted_object({{"role", "assistant"}, {"content", std::move(blocks)}}));
      }
    } else if (!m.images.empty()) {
      Json blocks = Json::array();
      for (const auto& img : m.images) {
        auto d = split_data_url(img);
        // An image that is not a data URL is skipped without an error. If it was the only one and
        // there is no text, the turn goes out with an empty content array.
        if (!d) continue;
        blocks.push(sorted_object(
            {{"type", "image"},
             {"source", sorted_object({{"type", "base64"}, {"media_type", d->media_type}, {"data", d->data}})}}));
      }
      if (!m.content.empty()) blocks.push(sorted_object({{"type", "text"}, {"text", m.content}}));
      out.push(sorted_object({{"role", "user"}, {"content", std::move(blocks)}}));
    } else {
      out.push(sorted_object({{"role", "user"}, {"content", m.content}}));
    }
  }
  // Results at the very end of the list have no later turn to trigger the flush.
  flush_pending_user_blocks(out, pending);
  return {std::move(system), std::move(out)};
}

core::Result<JsonObject> anthropic_conversation(const std::vector<LlmMessage>& messages) {
  auto [system, converted] = convert_messages_for_anthropic(messages);
  if (converted.size() == 0) return core::fail("对话消息不能为空");
  JsonObject body{{"messages", std::move(converted)}};
  // Each system message was followed by a newline, so the trim removes at least the last one: "be
  // brief\n" is sent as "be brief". Whitespace alone gives no system member.
  const std::string_view sys = core::trim(system);
  if (!sys.empty()) body.emplace_back("system", sys);
  return body;
}

core::Result<BuiltRequest> build_anthropic_stream_request(const LlmStreamRequest& request) {
  const LlmEndpoint& ep = request.endpoint;
  const auto& thinking = request.thinking;
  ZV_TRY(conversation, anthropic_conversation(request.messages));
  JsonObject& body = *conversation;
  // Three conditions must hold: settings were given, they are enabled, and the mode is not
  // "disabled". The result also picks the larger max_tokens below.
  const bool think = thinking && thinking->enabled && thinking->anthropic_mode != "disabled";
  body.emplace_back("model", ep.model);
  body.emplace_back("max_tokens", think ? 16384 : 8192);
  body.emplace_back("stream", true);
  if (think) {
    body.emplace_back("thinking", sorted_object({{"type", "adaptive"}}));
    if (const std::string_view effort = core::trim(thinking->anthropic_effort); !effort.empty()) {
      body.emplace_back("output_config", sorted_object({{"effort", effort}}));
    }
  }
  if (!request.tools.empty()) body.emplace_back("tools", tools_array(request.tools));
  BuiltRequest r;
  r.url = trim_base_url(ep.base_url) + "/v1/messages";
  r.body = sorted_object(std::move(body)).dump();
  // The headers are made from the finished body text, so r.body must be set first and not changed
  // afterwards.
  r.headers = protocol_headers(ep, r.body);
  return r;
}

core::Result<BuiltRequest> build_anthropic_request(const LlmEndpoint& ep, const std::vector<LlmMessage>& messages) {
  ZV_TRY(body, anthropic_conversation(messages));
  body->emplace_back("max_tokens", 8192);
  body->emplace_back("model", ep.model);
  BuiltRequest r;
  r.url = trim_base_url(ep.base_url) + "/v1/messages";
  r.body = sorted_object(std::move(*body)).dump();
  r.headers = protocol_headers(ep, r.body);
  return r;
}

// Joins the text blocks in order with nothing between them and passes over other kinds. A reply
// without text is a failure, even when its usage counts are present.
core::Result<LlmReply> parse_anthropic_reply(const Json& reply) {
  LlmReply r;
  if (const Json* content = reply.find("content"); content && content->is_array()) {
    for (const auto& block : content->items()) {
      const Json* type = json_at(&block, {"type"});
      const Json* text = json_at(&block, {"text"});
      if (type && type->is_string() && type->as_string() == "text" && text && text->is_string()) {
        r.content += text->as_string();
      }
    }
  }
  if (r.content.empty()) return core::fail("Anthropic API 返回了空内容");
  r.model = reply_model(reply);
  r.prompt_tokens = json_count(json_at(&reply, {"usage", "input_tokens"}));
  r.completion_tokens = json_count(json_at(&reply, {"usage", "output_tokens"}));
  return r;
}

// Joined fragments and the input from the block's start both go to tool_arguments_text. A block
// that got no fragments ends up with its start input, and one with neither ends up with "{}".
void AnthropicStreamState::finish_block(ToolBlock b) {
  tool_calls_.push_back(LlmToolCall{std::move(b.id), std::move(b.name), tool_arguments_text(b.json, b.start_input)});
}

// True asks for more events. A payload that is not a JSON object, or a type not handled here,
// changes nothing and reading goes on.
bool AnthropicStreamState::handle(std::string_view payload) {
  auto parsed = core::parse_json(payload);
  if (!parsed || !parsed->is_object()) return true;
  const Json& p = *parsed;
  const std::string* type_p = json_text(p.find("type"));
  const std::string_view type = type_p ? std::string_view(*type_p) : std::string_view();
  const auto index = json_count(p.find("index"));

  if (type == "error") {
    const Json* err = p.find("error");
    // When the event has no error member, the whole payload serves as the error's source.
    failure_ = stream_error_text(kAnthropicLabel, err ? *err : p, secrets());
    return false;
  }
  if (type == "message_start") {
    const Json* usage = json_at(&p, {"message", "usage"});
    if (usage && usage->is_object()) {
      // A count is replaced only when the event carries a usable one, so an earlier value survives
      // an event without it.
      if (auto v = json_count(usage->find("input_tokens"))) prompt_ = v;
      if (auto v = json_count(usage->find("output_tokens"))) completion_ = v;
    }
  } else if (type == "content_block_start") {
    if (!index) return true;
    const Json* block = p.find("content_block");
    const std::string* bt = json_text(json_at(block, {"type"}));
    if (!bt) return true;
    if (*bt == "thinking") {
      // Remembers that this index is reasoning, so that a text_delta arriving for it later is not
      // taken for answer text.
      reasoning_blocks_.insert(*index);
      LlmThinkingBlock& t = thinking_[*index];
      if (const auto* s = json_text(json_at(block, {"thinking"}))) t.thinking = bound().take(*s);
      if (const auto* s = json_text(json_at(block, {"signature"}))) t.signature = bound().take(*s);
    } else if (*bt == "redacted_thinking") {
      LlmThinkingBlock& t = thinking_[*index];
      t.redacted = true;
      if (const auto* s = json_text(json_at(block, {"data"}))) t.data = bound().take(*s);
    } else if (*bt == "tool_use") {
      ToolBlock& tb = pending_[*index];
      if (const auto* s = json_text(json_at(block, {"id"}))) {
        auto t = core::trim(*s);
        if (!t.empty()) tb.id = std::string(t);
      }
      if (const auto* s = json_text(json_at(block, {"name"}))) {
        auto t = core::trim(*s);
        if (!t.empty()) tb.name = std::string(t);
      }
      const Json* input = json_at(block, {"input"});
      // A null or absent input clears the stored one, leaving the fragments as the only source of
      // arguments.
      if (input && !input->is_null()) tb.start_input = *input;
      else tb.start_input.reset();
    }
  } else if (type == "content_block_delta") {
    const Json* delta = p.find("delta");
    const std::string* dt = json_text(json_at(delta, {"type"}));
    if (!dt) return true;
    if (*dt == "text_delta") {
      const auto* s = json_text(json_at(delta, {"text"}));
      if (!s || s->empty()) return true;
      // What take() returns can be empty, hence the tests before the callbacks; the same kept text
      // goes to the totals and to the listener.
      const std::string_view kept = bound().take(*s);
      if (index && reasoning_blocks_.contains(*index)) {
        reasoning_ += kept;
        thinking_[*index].thinking += kept;
        if (on_reasoning_ && !kept.empty()) on_reasoning_(kept);
      } else {
        keep_text(content_, kept);
        if (on_text_ && !kept.empty()) on_text_(kept);
      }
    } else if (*dt == "thinking_delta") {
      const auto* s = json_text(json_at(delta, {"thinking"}));
      if (!s || s->empty()) return true;
      const std::string_view kept = bound().take(*s);
      reasoning_ += kept;
      // A delta without an index still counts as reasoning, but there is no block to attach it to.
      if (index) thinking_[*index].thinking += kept;
      if (on_reasoning_ && !kept.empty()) on_reasoning_(kept);
    } else if (*dt == "signature_delta") {
      const auto* s = json_text(json_at(delta, {"signature"}));
      if (s && index) thinking_[*index].signature += bound().take(*s);
    } else if (*dt == "input_json_delta") {
      if (!index) return true;
      if (const auto* s = json_text(json_at(delta, {"partial_json"}))) pending_[*index].json += bound().take(*s);
    }
  } else if (type == "content_block_stop") {
    if (!index) return true;
    // Only tool blocks are in pending_, so the stop of a text or thinking block finds nothing.
    // Calls are therefore listed in the order their blocks close, not by index.
    auto it = pending_.find(*index);
    if (it != pending_.end()) {
      ToolBlock b = std::move(it->second);
      pending_.erase(it);
      finish_block(std::move(b));
    }
  } else if (type == "message_delta") {
    if (auto v = json_count(json_at(&p, {"usage", "output_tokens"}))) completion_ = v;
    if (const auto* s = json_text(json_at(&p, {"delta", "stop_reason"}))) stop_word_ = *s;
  } else if (type == "message_stop") {
    // Tool blocks never closed by their own stop are finished here, in index order, after those
    // already closed.
    for (auto& [i, b] : pending_) finish_block(std::move(b));
    pending_.clear();
    done_ = true;
    return false;
  }
  return !passed_bound();
}

// The order of the checks matters: a reported error wins over a missing message_stop, and that
// wins over an empty answer.
core::Result<LlmStreamReply> AnthropicStreamState::finish() {
  if (failure_) return core::fail(*failure_);
  // Without message_stop the answer was cut off: it must not pass as a finished one.
  if (!done_) return core::fail("Anthropic 流式响应不完整（未收到 message_stop）");
  LlmStreamReply r;
  r.tool_calls = std::move(tool_calls_);
  // Thinking blocks do not count as an answer here: a stream with nothing but a redacted block,
  // which adds no reasoning text, fails as empty.
  if (!has_text(content_) && reasoning_.empty() && r.tool_calls.empty()) return core::fail("Anthropic 流式返回了空内容");
  r.content = std::move(content_);
  if (!reasoning_.empty()) r.reasoning = std::move(reasoning_);
  r.finish_reason = map_finish_reason(std::nullopt, stop_word_);
  r.prompt_tokens = prompt_;
  r.completion_tokens = completion_;
  // The map is ordered by block index, so the blocks keep their place in the message whatever
  // order their deltas came in.
  for (auto& [i, t] : thinking_) r.thinking_blocks.push_back(std::move(t));
  return r;
}

}  // namespace llm
