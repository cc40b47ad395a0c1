/*
 * Speaks the Responses protocol: turns messages into input items, builds the request, and reads
 * text and usage out of the reply. For a caller that wants a stream, responses_stream_turn makes
 * the blocking call, applies the answer bound to the finished text and hands it to on_text once.
 * Cancellation and an overlong answer are reported with the stream's own errors, so the caller
 * need not know that nothing was streamed.
 */
#include "llm/openai_responses.hpp"

#include "llm/blocking.hpp"
#include "llm/stream_frame.hpp"
#include "llm/wire_json.hpp"

namespace llm {

using core::Json;

Json convert_messages_for_responses(const std::vector<LlmMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (m.role == "tool") {
      out.push(sorted_object(
          {{"type", "function_call_output"}, {"call_id", m.tool_call_id.value_or("")}, {"output", m.content}}));
      continue;
    }
    // One message may become several items: text with two calls gives three, the text first. The
    // text item's role is written as "assistant" whatever m.role says, and empty text adds no
    // item.
    if (m.tool_calls) {
      if (!m.content.empty()) out.push(sorted_object({{"role", "assistant"}, {"content", m.content}}));
      for (const auto& c : *m.tool_calls) {
        out.push(sorted_object(
            {{"type", "function_call"}, {"call_id", c.id}, {"name", c.name}, {"arguments", c.arguments}}));
      }
      continue;
    }
    if (m.role == "user" && !m.images.empty()) {
      Json parts = Json::array();
      if (!m.content.empty()) parts.push(sorted_object({{"type", "input_text"}, {"text", m.content}}));
      for (const auto& img : m.images) {
        // Here image_url is the bare string, not an object holding "url" as in chat completions.
        parts.push(sorted_object({{"type", "input_image"}, {"image_url", img}, {"detail", "auto"}}));
      }
      out.push(sorted_object({{"role", "user"}, {"content", std::move(parts)}}));
      continue;
    }
    out.push(sorted_object({{"role", m.role}, {"content", m.content}}));
  }
  return out;
}

BuiltRequest build_responses_request(const LlmEndpoint& ep, const std::vector<LlmMessage>& messages) {
  BuiltRequest r;
  r.url = trim_base_url(ep.base_url) + "/responses";
  r.body = sorted_object({{"input", convert_messages_for_responses(messages)}, {"model", ep.model}}).dump();
  r.headers = protocol_headers(ep, r.body);
  return r;
}

core::Result<LlmReply> parse_responses_reply(const Json& reply) {
  LlmReply r;
  if (const Json* output = reply.find("output"); output && output->is_array()) {
    // The output may mix item types. Text is taken from "message" items alone, and their
    // output_text parts are joined in order with nothing between them.
    for (const auto& item : output->items()) {
      const Json* type = json_at(&item, {"type"});
      if (!type || !type->is_string() || type->as_string() != "message") continue;
      // The type was found just above, so item is an object and find can be called on it directly.
      const Json* content = item.find("content");
      if (!content || !content->is_array()) continue;
      for (const auto& part : content->items()) {
        const Json* pt = json_at(&part, {"type"});
        const Json* text = json_at(&part, {"text"});
        if (pt && pt->is_string() && pt->as_string() == "output_text" && text && text->is_string()) {
          r.content += text->as_string();
        }
      }
    }
  }
  if (r.content.empty()) return core::fail("OpenAI Response API 返回了空内容");
  r.model = reply_model(reply);
  // This protocol names the counts input_tokens and output_tokens; they land in the same fields as
  // the chat counts.
  r.prompt_tokens = json_count(json_at(&reply, {"usage", "input_tokens"}));
  r.completion_tokens = json_count(json_at(&reply, {"usage", "output_tokens"}));
  return r;
}

namespace {

// A cancelled call reads as a cancelled stream does.
core::Result<LlmReply> as_stream_cancel(core::Result<LlmReply> reply) {
  // Other errors pass through untouched; just the cancelled one is swapped, so that callers see
  // the same text in both cases.
  if (!reply && reply.error().is_cancelled()) return std::unexpected(cancelled_error());
  return reply;
}

}  // namespace

core::Result<LlmStreamReply> responses_stream_turn(const LlmStreamRequest& request) {
  BlockingOptions bo;
  bo.idle_limit = request.idle_limit;
  bo.proxy = request.proxy;
  // An error returns from here, before on_text has been called.
  ZV_TRY(reply, as_stream_cancel(call_llm(request.endpoint, request.messages, request.cancel, bo)));
  // The whole answer is one piece, held to the answer's bound as a streamed one is.
  AnswerBound bound(request.answer_bound, request.answer_kept);
  const std::string_view kept = bound.take(reply->content);
  // The kept part is delivered before the bound is judged, so an overlong answer shows its
  // beginning and then fails.
  if (request.on_text && !kept.empty()) request.on_text(kept);
  if (bound.passed()) return std::unexpected(answer_too_long_error(request.answer_bound));
  LlmStreamReply r;
  // A caller that keeps the text itself has already received it through on_text, so the reply's
  // content stays empty.
  if (!request.caller_keeps_text) r.content = std::move(reply->content);
  r.prompt_tokens = reply->prompt_tokens;
  r.completion_tokens = reply->completion_tokens;
  return r;
}

}  // namespace llm
