#include "llm/stream.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "llm/blocking.hpp"
#include "llm/convert.hpp"
#include "llm/http_common.hpp"
#include "net/stream.hpp"

namespace llm {

using core::Json;
using core::JsonObject;

namespace {

core::Error cancelled_error() { return core::Error(make_stream_cancelled_error(), "cancelled"); }

Json tools_array(const std::vector<Json>& tools) {
  Json a = Json::array();
  for (const auto& t : tools) a.push(t);
  return a;
}

}  // namespace

core::Result<BuiltRequest> build_openai_stream_request(const LlmStreamRequest& request) {
  const LlmEndpoint& ep = request.endpoint;
  const auto& thinking = request.thinking;
  JsonObject body{{"model", ep.model}, {"messages", convert_messages_for_openai(request.messages)}, {"stream", true}};
  if (thinking && thinking->enabled && thinking->openai_effort != "none") {
    body.emplace_back("reasoning_effort", thinking->openai_effort);
  }
  if (!request.tools.empty()) body.emplace_back("tools", tools_array(request.tools));
  BuiltRequest r;
  r.url = trim_base_url(ep.base_url) + "/chat/completions";
  r.body = sorted_object(std::move(body)).dump();
  r.headers = protocol_headers(ep, r.body);
  return r;
}

core::Result<BuiltRequest> build_anthropic_stream_request(const LlmStreamRequest& request) {
  const LlmEndpoint& ep = request.endpoint;
  const auto& thinking = request.thinking;
  auto conversation = anthropic_conversation(request.messages);
  if (!conversation) return std::unexpected(conversation.error());
  JsonObject& body = *conversation;
  const bool think = thinking && thinking->enabled && thinking->anthropic_mode != "disabled";
  body.emplace_back("model", ep.model);
  body.emplace_back("max_tokens", think ? 16384 : 8192);
  body.emplace_back("stream", true);
  if (think) {
    body.emplace_back("thinking", sorted_object({{"type", "adaptive"}}));
    if (!thinking->anthropic_effort.empty()) {
      body.emplace_back("output_config", sorted_object({{"effort", thinking->anthropic_effort}}));
    }
  }
  if (!request.tools.empty()) body.emplace_back("tools", tools_array(request.tools));
  BuiltRequest r;
  r.url = trim_base_url(ep.base_url) + "/v1/messages";
  r.body = sorted_object(std::move(body)).dump();
  r.headers = protocol_headers(ep, r.body);
  return r;
}

namespace {

std::string ascii_case(std::string s, bool upper) {
  for (auto& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

core::Result<BuiltRequest> build_gemini_stream_request(const LlmStreamRequest& request) {
  const LlmEndpoint& ep = request.endpoint;
  const auto& thinking = request.thinking;
  auto conversation = gemini_conversation(request.messages);
  if (!conversation) return std::unexpected(conversation.error());
  JsonObject& body = *conversation;
  if (thinking && thinking->enabled) {
    const std::string level = ascii_case(thinking->gemini_level, false);
    JsonObject tc{{"includeThoughts", true}};
    if (level == "none") tc.emplace_back("thinkingBudget", 0);
    else tc.emplace_back("thinkingLevel", ascii_case(level, true));
    body.emplace_back("generationConfig", sorted_object({{"thinkingConfig", sorted_object(std::move(tc))}}));
  }
  if (!request.tools.empty()) body.emplace_back("tools", tools_array(request.tools));
  BuiltRequest r;
  r.url = gemini_url(ep, "streamGenerateContent?alt=sse");
  r.body = sorted_object(std::move(body)).dump();
  r.headers = protocol_headers(ep, r.body);
  return r;
}

namespace {

// The Responses interface is not streamed: one whole call, handed over as a single piece.
core::Result<LlmStreamReply> responses_turn(const LlmStreamRequest& request) {
  BlockingOptions bo;
  bo.idle_limit = request.idle_limit;
  bo.proxy = request.proxy;
  auto reply = call_llm(request.endpoint, request.messages, request.cancel, bo);
  if (!reply) {
    if (reply.error().code == "cancelled") return std::unexpected(cancelled_error());
    return std::unexpected(reply.error());
  }
  if (request.on_text) request.on_text(reply->content);
  LlmStreamReply r;
  r.content = std::move(reply->content);
  r.prompt_tokens = reply->prompt_tokens;
  r.completion_tokens = reply->completion_tokens;
  return r;
}

// Sends the built request and feeds the body to handle(payload); the frame's texts carry label.
template <class StateT>
core::Result<LlmStreamReply> run_stream(const LlmStreamRequest& request, std::string_view label,
                                        const BuiltRequest& built, StateT& state) {
  const core::CancelToken& cancel = request.cancel;
  auto client = build_http_client(request.endpoint.proxy_scope, request.proxy);
  if (!client) return std::unexpected(client.error());
  if (cancel.cancelled()) return std::unexpected(cancelled_error());
  SseLineReader reader([&state](std::string_view payload) { return state.handle(payload); });
  net::StreamRequest req{built.url, built.headers, built.body};
  auto out = net::stream_request(client->options(), req, cancel, request.idle_limit,
                                 [&reader](std::string_view chunk) { return reader.feed(chunk); });
  using Kind = net::StreamOutcome::Kind;
  const bool error_status = out.status != 0 && (out.status < 200 || out.status > 299);
  switch (out.kind) {
    case Kind::Cancelled:
      return std::unexpected(cancelled_error());
    case Kind::IdleTimeout:
      return core::fail(fmt::format("{} 流式响应超时（{}秒内无数据）", label,
                                    std::chrono::duration_cast<std::chrono::seconds>(request.idle_limit).count()));
    case Kind::SendFailed:
      return core::fail(fmt::format("请求 {} API 失败: {}", label, out.error));
    case Kind::ReadFailed:
      if (error_status) return core::fail(fmt::format("读取 {} 错误响应失败: {}", label, out.error));
      return core::fail(fmt::format("读取 {} 流失败: {}", label, out.error));
    case Kind::ErrorStatus:
      return core::fail(fmt::format("{} API 返回错误 ({}): {}", label, status_text(out.status),
                                    truncate_error_body(core::lossy_utf8(out.error_body))));
    case Kind::Ended:
    case Kind::Stopped:
      break;
  }
  auto reply = state.finish();
  // A body cut inside an event is a broken answer, not a short one.
  if (reply && out.kind == Kind::Ended && reader.ends_mid_line()) {
    return core::fail(fmt::format("{} 流式响应不完整（连接在一行中间断开）", label));
  }
  return reply;
}

core::Result<LlmStreamReply> redacted(core::Result<LlmStreamReply> r, const LlmEndpoint& ep) {
  if (!r && r.error().message != kStreamCancelled) {
    std::string& m = r.error().message;
    if (ep.protocol == settings::ProviderApiKind::gemini) m = redact_api_key_query(m);
    m = redact_secret(m, ep.api_key);
  }
  return r;
}

}  // namespace

core::Result<LlmStreamReply> stream_llm_turn(const LlmStreamRequest& request) {
  if (request.cancel.cancelled()) return std::unexpected(cancelled_error());
  const LlmEndpoint& endpoint = request.endpoint;
  using settings::ProviderApiKind;
  switch (endpoint.protocol) {
    case ProviderApiKind::openai: {
      auto built = build_openai_stream_request(request);
      if (!built) return std::unexpected(built.error());
      OpenAiStreamState state(request.on_text, request.on_reasoning);
      return redacted(run_stream(request, "OpenAI", *built, state), endpoint);
    }
    case ProviderApiKind::anthropic: {
      auto built = build_anthropic_stream_request(request);
      if (!built) return std::unexpected(built.error());
      AnthropicStreamState state(request.on_text, request.on_reasoning);
      return redacted(run_stream(request, "Anthropic", *built, state), endpoint);
    }
    case ProviderApiKind::gemini: {
      auto built = build_gemini_stream_request(request);
      if (!built) return std::unexpected(built.error());
      GeminiStreamState state(request.on_text, request.on_reasoning);
      return redacted(run_stream(request, "Gemini", *built, state), endpoint);
    }
    case ProviderApiKind::openai_response:
      break;
  }
  return responses_turn(request);
}

}  // namespace llm
