/*
 * Speaks the Gemini protocol in both directions. Going out, messages become contents plus a system
 * instruction, and the two build functions add address, body and headers for a streamed or a
 * single request. Coming back, parse_gemini_reply reads one whole reply, while GeminiStreamState
 * gathers text, reasoning, tool calls and token counts over many handle calls. Once the stream
 * ends, or handle returns false, finish hands over what was gathered or the failure.
 */
#include "llm/gemini.hpp"

#include <fmt/format.h>

#include <map>

#include "core/strings.hpp"
#include "llm/wire_json.hpp"
#include "net/url.hpp"

namespace llm {

using core::Json;
using core::JsonObject;

// Two passes: the first maps call ids to function names for the whole list, the second builds the
// contents. Neighbouring tool results merge into one user content, and system messages are moved
// to the returned string without ending such a run.
std::pair<std::string, Json> convert_messages_for_gemini(const std::vector<LlmMessage>& messages) {
  std::map<std::string, std::string> names;
  for (const auto& m : messages) {
    if (!m.tool_calls) continue;
    for (const auto& c : *m.tool_calls) names[c.id] = c.name;
  }
  std::string system;
  Json out = Json::array();
  auto text_part = [](const std::string& t) { return sorted_object({{"text", t}}); };
  bool last_was_tool = false;
  for (const auto& m : messages) {
    if (m.role == "system") {
      system += m.content;
      system += '\n';
      continue;
    }
    if (m.role == "tool") {
      // An id with no matching call, or none at all, falls back to the name "unknown" below.
      auto it = names.find(m.tool_call_id.value_or(""));
      // The API takes only an object here: any other output (a number, a list, plain text) is
      // wrapped as the result.
      Json response;
      // So "{}" stays an object, "42" becomes {"result":42} with the number kept, and text that
      // does not parse becomes a string under result.
      if (auto parsed = core::parse_json(m.content); parsed && parsed->is_object()) response = std::move(*parsed);
      else if (parsed) response = sorted_object({{"result", std::move(*parsed)}});
      else response = sorted_object({{"result", m.content}});
      Json fr = sorted_object({{"name", it == names.end() ? std::string("unknown") : it->second},
                               {"response", std::move(response)}});
      Json part = sorted_object({{"functionResponse", std::move(fr)}});
      // The answers to one turn's parallel calls travel together in one content.
      if (last_was_tool) {
        // The flag is true only if the last content pushed holds tool results, so both back() and
        // its parts member exist.
        out.items().back().find("parts")->push(std::move(part));
      } else {
        Json parts = Json::array();
        parts.push(std::move(part));
        out.push(sorted_object({{"role", "user"}, {"parts", std::move(parts)}}));
      }
      last_was_tool = true;
      continue;
    }
    last_was_tool = false;
    Json parts = Json::array();
    std::string role = "user";
    if (m.tool_calls) {
      role = "model";
      if (!m.content.empty()) parts.push(text_part(m.content));
      for (const auto& c : *m.tool_calls) {
        JsonObject part{{"functionCall", sorted_object({{"name", c.name}, {"args", parse_arguments(c.arguments)}})}};
        if (c.thought_signature) part.emplace_back("thoughtSignature", *c.thought_signature);
        parts.push(sorted_object(std::move(part)));
      }
    } else if (m.role == "assistant") {
      role = "model";
      // Pushed even when empty, so a plain turn has one part.
      parts.push(text_part(m.content));
    } else if (!m.images.empty()) {
      for (const auto& img : m.images) {
        auto d = split_data_url(img);
        // An image that is not a data URL has no bytes to inline and is skipped.
        if (!d) continue;
        parts.push(
            sorted_object({{"inlineData", sorted_object({{"mimeType", d->media_type}, {"data", d->data}})}}));
      }
      if (!m.content.empty()) parts.push(text_part(m.content));
    } else {
      parts.push(text_part(m.content));
    }
    out.push(sorted_object({{"role", role}, {"parts", std::move(parts)}}));
  }
  return {std::move(system), std::move(out)};
}

// Fails if only system text is left. The returned members are not sorted yet; the build functions
// do that after adding theirs.
core::Result<JsonObject> gemini_conversation(const std::vector<LlmMessage>& messages) {
  auto [system, contents] = convert_messages_for_gemini(messages);
  if (contents.size() == 0) return core::fail("对话消息不能为空");
  JsonObject body{{"contents", std::move(contents)}};
  const std::string_view sys = core::trim(system);
  if (!sys.empty()) {
    Json parts = Json::array();
    parts.push(sorted_object({{"text", sys}}));
    body.emplace_back("systemInstruction", sorted_object({{"parts", std::move(parts)}}));
  }
  return body;
}

// The model name is percent-encoded but method is inserted unchanged, which lets the streaming
// caller append its query string to it.
std::string gemini_url(const LlmEndpoint& ep, std::string_view method) {
  return fmt::format("{}/v1beta/models/{}:{}", trim_base_url(ep.base_url), net::percent_encode_component(ep.model),
                     method);
}

core::Result<BuiltRequest> build_gemini_stream_request(const LlmStreamRequest& request) {
  const LlmEndpoint& ep = request.endpoint;
  const auto& thinking = request.thinking;
  ZV_TRY(conversation, gemini_conversation(request.messages));
  // A reference into conversation, so the members added below go straight into that object.
  JsonObject& body = *conversation;
  if (thinking && thinking->enabled) {
    // Trimmed and lowercased before the comparison: " High " is sent as HIGH, and "None" as a
    // thinking budget of 0.
    const std::string level = core::ascii_lower(core::trim(thinking->gemini_level));
    JsonObject tc{{"includeThoughts", true}};
    // No level word (a hand-edited config) leaves the model's own default.
    if (level == "none") tc.emplace_back("thinkingBudget", 0);
    else if (!level.empty()) tc.emplace_back("thinkingLevel", core::ascii_upper(level));
    body.emplace_back("generationConfig", sorted_object({{"thinkingConfig", sorted_object(std::move(tc))}}));
  }
  if (!request.tools.empty()) body.emplace_back("tools", tools_array(request.tools));
  BuiltRequest r;
  r.url = gemini_url(ep, "streamGenerateContent?alt=sse");
  // Sorting has to wait until all members are in. The body is then fixed as text before
  // protocol_headers gets it, so the headers are made from exactly the bytes in r.body.
  r.body = sorted_object(std::move(body)).dump();
  r.headers = protocol_headers(ep, r.body);
  return r;
}

// The single-reply form: it sends only the conversation, without tools or thinking settings.
core::Result<BuiltRequest> build_gemini_request(const LlmEndpoint& ep, const std::vector<LlmMessage>& messages) {
  ZV_TRY(body, gemini_conversation(messages));
  BuiltRequest r;
  r.url = gemini_url(ep, "generateContent");
  r.body = sorted_object(std::move(*body)).dump();
  r.headers = protocol_headers(ep, r.body);
  return r;
}

// Joins the text parts of the first candidate and ignores the other candidates. Function calls are
// not read, so a reply without text is an error.
core::Result<LlmReply> parse_gemini_reply(const Json& reply, const std::string& model) {
  LlmReply r;
  if (const Json* cands = reply.find("candidates"); cands && cands->is_array() && !cands->items().empty()) {
    const Json* parts = json_at(&cands->items().front(), {"content", "parts"});
    if (parts && parts->is_array()) {
      for (const auto& part : parts->items()) {
        const Json* text = json_at(&part, {"text"});
        if (text && text->is_string()) r.content += text->as_string();
      }
    }
  }
  if (r.content.empty()) return core::fail("Gemini API 返回了空内容");
  r.model = model;
  r.prompt_tokens = json_count(json_at(&reply, {"usageMetadata", "promptTokenCount"}));
  r.completion_tokens = json_count(json_at(&reply, {"usageMetadata", "candidatesTokenCount"}));
  return r;
}

// Returns true to go on reading and false to stop. A payload that is not a JSON object is skipped
// without ending the stream.
bool GeminiStreamState::handle(std::string_view payload) {
  auto parsed = core::parse_json(payload);
  if (!parsed || !parsed->is_object()) return true;
  const Json& p = *parsed;
  // An error ends the stream only when the payload has no candidates member; beside candidates it
  // is ignored.
  if (const Json* err = p.find("error"); err && !err->is_null() && !p.find("candidates")) {
    failure_ = stream_error_text(kGeminiLabel, *err, secrets());
    return false;
  }
  // Read before the candidates check, because a payload may carry usage alone. Counts are
  // replaced, not added up, and one that is missing leaves the earlier value in place.
  if (const Json* usage = p.find("usageMetadata"); usage && usage->is_object()) {
    if (auto v = json_count(usage->find("promptTokenCount"))) prompt_ = v;
    if (auto v = json_count(usage->find("candidatesTokenCount"))) completion_ = v;
  }
  const Json* cands = p.find("candidates");
  if (!cands || !cands->is_array() || cands->items().empty()) return true;
  const Json& cand = cands->items().front();
  // Kept across payloads; a later finish word replaces an earlier one.
  if (const auto* w = json_text(json_at(&cand, {"finishReason"}))) finish_word_ = *w;
  const Json* parts = json_at(&cand, {"content", "parts"});
  if (!parts || !parts->is_array()) return true;
  for (const auto& part : parts->items()) {
    if (!part.is_object()) continue;
    if (const auto* t = json_text(part.find("text")); t && !t->empty()) {
      // Reasoning, reply text and call arguments all draw on the same bound. Only the kept piece
      // is stored and passed to the callbacks, so a listener sees nothing that was cut off.
      const std::string_view kept = bound().take(*t);
      const Json* thought = part.find("thought");
      // Only a boolean true marks reasoning; a missing or differently typed thought member means
      // reply text.
      if (thought && thought->is_bool() && thought->as_bool()) {
        reasoning_ += kept;
        if (on_reasoning_ && !kept.empty()) on_reasoning_(kept);
      } else {
        keep_text(content_, kept);
        if (on_text_ && !kept.empty()) on_text_(kept);
      }
    }
    if (const Json* fc = part.find("functionCall")) {
      LlmToolCall call;
      if (const auto* n = json_text(json_at(fc, {"name"}))) call.name = *n;
      const Json* args = json_at(fc, {"args"});
      // A call without args gets "{}", so the stored text is still JSON when parse_arguments reads
      // it on a later turn.
      call.arguments = args ? args->dump() : "{}";
      // The counter runs on across payloads, giving the calls of one stream different ids for
      // their results to refer to.
      call.id = fmt::format("gemini-tc-{}", ++counter_);
      if (const auto* sig = json_text(part.find("thoughtSignature")); sig && !sig->empty()) call.thought_signature = *sig;
      // A call comes whole: one that does not fit is not kept.
      (void)bound().take(call.arguments);
      if (call.thought_signature) (void)bound().take(*call.thought_signature);
      // Checked after the signature has been counted too and before the push, so a call over the
      // bound never reaches tool_calls_.
      if (passed_bound()) return false;
      tool_calls_.push_back(std::move(call));
    }
    if (passed_bound()) return false;
  }
  return !passed_bound();
}

// Moves the gathered content out of the state, so it is meant to be called once. A recorded
// failure comes first, even if some text had already arrived.
core::Result<LlmStreamReply> GeminiStreamState::finish() {
  if (failure_) return core::fail(*failure_);
  LlmStreamReply r;
  // Reasoning alone or a tool call alone is enough for a valid reply.
  if (!has_text(content_) && reasoning_.empty() && tool_calls_.empty()) return core::fail("Gemini 流式返回了空内容");
  using K = FinishReason::Kind;
  // The words are matched exactly; one that is not listed is kept as it is in Other.
  if (finish_word_) {
    if (*finish_word_ == "STOP") r.finish_reason = {K::Stop, {}};
    else if (*finish_word_ == "MAX_TOKENS") r.finish_reason = {K::Length, {}};
    else r.finish_reason = {K::Other, *finish_word_};
  } else {
    // With no finish word the reason is inferred from the calls, so this has to happen before
    // tool_calls_ is moved out below.
    r.finish_reason = {tool_calls_.empty() ? K::Stop : K::ToolCalls, {}};
  }
  r.tool_calls = std::move(tool_calls_);
  r.content = std::move(content_);
  // Left unset when there was none, so the caller can tell no reasoning from some.
  if (!reasoning_.empty()) r.reasoning = std::move(reasoning_);
  r.prompt_tokens = prompt_;
  r.completion_tokens = completion_;
  return r;
}

}  // namespace llm
