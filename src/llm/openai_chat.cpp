/*
 * Puts a conversation into the chat-completions wire shape, builds the streamed and the one-shot
 * request from it, and reads the answer back. Both builders go through the same message conversion
 * and serialise the body before they ask for headers. A one-shot reply is parsed in a single pass.
 * A stream is fed payload by payload to handle(), which gathers text, reasoning, tool-call pieces
 * and usage until it returns false; finish() then turns that state into a reply or an error.
 * finish() moves the gathered strings out, so it belongs once, after the last handle().
 */
#include "llm/openai_chat.hpp"

#include "core/strings.hpp"
#include "llm/wire_json.hpp"

namespace llm {

using core::Json;
using core::JsonObject;

Json convert_messages_for_openai(const std::vector<LlmMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (m.role == "tool") {
      // A result without an id still carries the key, as "", so the object's shape stays the same.
      out.push(sorted_object({{"role", "tool"}, {"content", m.content}, {"tool_call_id", m.tool_call_id.value_or("")}}));
      continue;
    }
    // Presence decides, not size: a message with an empty list still goes out with
    // "tool_calls":[]. Images on such a message are not sent.
    if (m.tool_calls) {
      Json calls = Json::array();
      for (const auto& c : *m.tool_calls) {
        calls.push(sorted_object({{"id", c.id},
                                  {"type", "function"},
                                  {"function", sorted_object({{"name", c.name}, {"arguments", c.arguments}})}}));
      }
      JsonObject o{{"role", m.role}, {"tool_calls", std::move(calls)}};
      // A turn made of calls alone has no content key at all, while a plain message below keeps
      // its key even when the text is empty.
      if (!m.content.empty()) o.emplace_back("content", m.content);
      out.push(sorted_object(std::move(o)));
      continue;
    }
    // The role is compared exactly; a message of another role that has images falls through to the
    // plain form and sends its text alone.
    if (m.role == "user" && !m.images.empty()) {
      Json parts = Json::array();
      if (!m.content.empty()) parts.push(sorted_object({{"type", "text"}, {"text", m.content}}));
      for (const auto& img : m.images) {
        parts.push(sorted_object({{"type", "image_url"}, {"image_url", sorted_object({{"url", img}})}}));
      }
      out.push(sorted_object({{"role", "user"}, {"content", std::move(parts)}}));
      continue;
    }
    out.push(sorted_object({{"role", m.role}, {"content", m.content}}));
  }
  return out;
}

core::Result<BuiltRequest> build_openai_stream_request(const LlmStreamRequest& request) {
  const LlmEndpoint& ep = request.endpoint;
  const auto& thinking = request.thinking;
  JsonObject body{{"model", ep.model}, {"messages", convert_messages_for_openai(request.messages)}, {"stream", true}};
  // "none" and an empty word (a hand-edited config) send no effort at all.
  const std::string_view effort = thinking ? core::trim(thinking->openai_effort) : std::string_view();
  if (thinking && thinking->enabled && effort != "none" && !effort.empty()) {
    body.emplace_back("reasoning_effort", effort);
  }
  if (!request.tools.empty()) body.emplace_back("tools", tools_array(request.tools));
  BuiltRequest r;
  // A base ending in "/v1//" gives ".../v1/chat/completions", so trailing slashes in the settings
  // do no harm.
  r.url = trim_base_url(ep.base_url) + "/chat/completions";
  r.body = sorted_object(std::move(body)).dump();
  // Headers are made from the finished body text, so r.body must not change after this line.
  r.headers = protocol_headers(ep, r.body);
  return r;
}

BuiltRequest build_openai_request(const LlmEndpoint& ep, const std::vector<LlmMessage>& messages) {
  BuiltRequest r;
  r.url = trim_base_url(ep.base_url) + "/chat/completions";
  r.body = sorted_object({{"messages", convert_messages_for_openai(messages)}, {"model", ep.model}}).dump();
  r.headers = protocol_headers(ep, r.body);
  return r;
}

core::Result<LlmReply> parse_chat_completion_reply(const Json& reply) {
  LlmReply r;
  // Just the first choice is read. Null or non-string content leaves r.content empty, which the
  // check below turns into an error.
  if (const Json* choices = reply.find("choices"); choices && choices->is_array() && !choices->items().empty()) {
    const Json* c = json_at(&choices->items().front(), {"message", "content"});
    if (c && c->is_string()) r.content = c->as_string();
  }
  if (r.content.empty()) return core::fail("OpenAI 返回了空内容");
  r.model = reply_model(reply);
  r.prompt_tokens = json_count(json_at(&reply, {"usage", "prompt_tokens"}));
  r.completion_tokens = json_count(json_at(&reply, {"usage", "completion_tokens"}));
  return r;
}

namespace {

// The pointer refers into payload and lives no longer than it. A payload that carries usage alone
// may have an empty "choices", which gives nullptr here.
const Json* first_choice(const Json& payload) {
  const Json* choices = payload.find("choices");
  if (!choices || !choices->is_array() || choices->items().empty()) return nullptr;
  return &choices->items().front();
}

}  // namespace

bool OpenAiStreamState::handle(std::string_view payload) {
  if (payload == "[DONE]") return false;
  auto parsed = core::parse_json(payload);
  // A payload that is no JSON object is skipped and the stream goes on.
  if (!parsed || !parsed->is_object()) return true;
  const Json& p = *parsed;
  // A provider that fails mid-stream says so in a payload of its own; the answer so far is cut.
  if (const Json* err = p.find("error"); err && !err->is_null()) {
    // finish() looks at failure_ first, so text gathered before the error does not come back as a
    // reply. The secrets are passed along so that a key echoed by the provider is masked in the
    // message.
    failure_ = stream_error_text(kOpenAiLabel, *err, secrets());
    return false;
  }
  // Usage is read before the choice check, because the payload that brings it may have no choice
  // and would return early below.
  if (const Json* usage = p.find("usage"); usage && usage->is_object()) {
    auto pt = json_count(usage->find("prompt_tokens"));
    if (!pt) pt = json_count(usage->find("input_tokens"));
    // Only a usable count overwrites the earlier one: after 5, a payload with -1 leaves 5 in
    // place.
    if (pt) prompt_ = pt;
    auto ct = json_count(usage->find("completion_tokens"));
    if (!ct) ct = json_count(usage->find("output_tokens"));
    if (ct) completion_ = ct;
  }
  const Json* choice = first_choice(p);
  if (!choice || !choice->is_object()) return true;
  // The last word given wins; a null in a later payload does not erase it.
  if (const auto* w = json_text(choice->find("finish_reason"))) finish_word_ = *w;
  const Json* delta = choice->find("delta");
  if (!delta || !delta->is_object()) return true;
  if (const auto* r = json_text(delta->find("reasoning_content")); r && !r->empty()) {
    // Reasoning, text and tool-call pieces all draw on the same bound. The callback gets just the
    // part that was kept, and is not called when nothing was.
    const std::string_view kept = bound().take(*r);
    reasoning_ += kept;
    if (on_reasoning_ && !kept.empty()) on_reasoning_(kept);
  }
  if (const auto* c = json_text(delta->find("content")); c && !c->empty()) {
    const std::string_view kept = bound().take(*c);
    keep_text(content_, kept);
    if (on_text_ && !kept.empty()) on_text_(kept);
  }
  if (const Json* calls = delta->find("tool_calls"); calls && calls->is_array()) {
    for (const auto& piece : calls->items()) tools_.merge(piece, bound());
  }
  // The bound is looked at after the whole payload has been merged; once it is passed, false ends
  // the reading.
  return !passed_bound();
}

core::Result<LlmStreamReply> OpenAiStreamState::finish() {
  if (failure_) return core::fail(*failure_);
  LlmStreamReply r;
  r.tool_calls = tools_.collect_in_order();
  // Reasoning alone or a tool call alone counts as an answer, which is why the calls are collected
  // before this check.
  if (!has_text(content_) && reasoning_.empty() && r.tool_calls.empty()) return core::fail("OpenAI 流式返回了空内容");
  r.content = std::move(content_);
  if (!reasoning_.empty()) r.reasoning = std::move(reasoning_);
  r.finish_reason = map_finish_reason(finish_word_, std::nullopt);
  r.prompt_tokens = prompt_;
  r.completion_tokens = completion_;
  return r;
}

}  // namespace llm
