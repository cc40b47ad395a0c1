/*
 * Turns an endpoint and its messages into one HTTP request, collects the answer in memory and
 * parses it into an LlmReply. call_llm is the outer layer: it owns the list of secrets, lets
 * call_inner do the work, and scrubs the message of a failure on its way out. Inside call_inner
 * the endpoint's protocol is used twice, by prepare to build the request and by parse_reply to
 * read the answer, so both switches have to pair the same formats. call_llm_blocking packs loose
 * arguments into an endpoint and takes the default options.
 */
#include "llm/blocking.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/http_common.hpp"
#include "llm/openai_chat.hpp"
#include "llm/openai_responses.hpp"
#include "llm/stream.hpp"
#include "net/stream.hpp"

namespace llm {

using settings::ProviderApiKind;

namespace {

struct Prepared {
  std::string label;
  BuiltRequest request;
};

// The Gemini and Anthropic builders can fail, and ZV_TRY hands that error on before a client
// exists or anything is sent. Anthropic leaves the switch and is handled after it, so every path
// through the function returns a value.
core::Result<Prepared> prepare(const LlmEndpoint& ep, const std::vector<LlmMessage>& messages) {
  switch (ep.protocol) {
    case ProviderApiKind::openai:
      return Prepared{kOpenAiLabel, build_openai_request(ep, messages)};
    case ProviderApiKind::openai_response:
      return Prepared{kResponsesLabel, build_responses_request(ep, messages)};
    case ProviderApiKind::gemini: {
      ZV_TRY(built, build_gemini_request(ep, messages));
      return Prepared{kGeminiLabel, std::move(*built)};
    }
    case ProviderApiKind::anthropic:
      break;
  }
  ZV_TRY(built, build_anthropic_request(ep, messages));
  return Prepared{kAnthropicLabel, std::move(*built)};
}

core::Result<LlmReply> parse_reply(const LlmEndpoint& ep, const core::Json& reply) {
  switch (ep.protocol) {
    case ProviderApiKind::openai:
      return parse_chat_completion_reply(reply);
    case ProviderApiKind::openai_response:
      return parse_responses_reply(reply);
    case ProviderApiKind::gemini:
      return parse_gemini_reply(reply, ep.model);
    case ProviderApiKind::anthropic:
      break;
  }
  return parse_anthropic_reply(reply);
}

// secrets is filled once the client is known, for the caller to scrub every error text.
core::Result<LlmReply> call_inner(const LlmEndpoint& ep, const std::vector<LlmMessage>& messages,
                                  const core::CancelToken& cancel, const BlockingOptions& options,
                                  std::vector<std::string>& secrets) {
  ZV_TRY(prepared, prepare(ep, messages));
  const std::string& label = prepared->label;
  ZV_TRY(client, build_http_client(ep.proxy_scope, options.proxy));
  // Replaces the caller's list rather than adding to it. Errors returned above this line are
  // scrubbed with the list call_llm started from.
  secrets = call_secrets(ep, *client);
  std::string body;
  bool too_large = false;
  BuiltRequest& built = prepared->request;
  // Moves the parts out of prepared->request only; label refers to the other member and stays
  // valid for the messages below.
  net::StreamRequest request{std::move(built.url), std::move(built.headers), std::move(built.body)};
  auto out = net::stream_request(client->options(), request, cancel, options.idle_limit, [&](std::string_view chunk) {
    // Checked before the append, so body never grows past the limit. With 4 bytes of room left, a
    // 4-byte chunk is taken and a 5-byte chunk ends the transfer.
    if (body.size() + chunk.size() > kMaxReplyBodyBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  using Kind = net::StreamOutcome::Kind;
  const core::ErrorCode refused = refusal_kind(out);
  switch (out.kind) {
    case Kind::Cancelled:
      return std::unexpected(core::Error("请求已取消", core::ErrorKind::cancelled));
    case Kind::IdleTimeout:
      // The cast to seconds drops the fraction: a limit of 1500 ms is reported as 1.
      return core::fail(fmt::format("读取 {} 响应失败: {}秒内无数据", label,
                                    std::chrono::duration_cast<std::chrono::seconds>(options.idle_limit).count()));
    case Kind::SendFailed:
      return core::fail(fmt::format("请求 {} API 失败: {}", label, out.error), refused);
    case Kind::ReadFailed:
      return core::fail(fmt::format("读取 {} 响应失败: {}", label, out.error), refused);
    case Kind::Stopped:
      // The flag is set just before the callback returns false, which lets this outcome be
      // reported as a size failure with its own kind.
      if (too_large) return core::fail(fmt::format("读取 {} 响应失败: 响应过大", label), core::ErrorKind::too_large);
      break;
    case Kind::ErrorStatus:
      // The secrets go into the quoting step as well, because a key cut in two by the shortening
      // of the body would no longer match the scrub in call_llm.
      return core::fail(fmt::format("{} API 返回错误 ({}): {}", label, refusal_status_text(out.status, out.retry_after),
                                    quote_error_body(core::lossy_utf8(out.error_body), secrets)),
                        refused);
    case Kind::Ended:
      break;
  }
  // Decoding waits for the whole body, so a multi-byte character split between two chunks is
  // joined before it is read.
  auto parsed = core::parse_json(core::lossy_utf8(body));
  if (!parsed) return core::with_context(parsed.error(), "解析 {} 响应 JSON 失败: {}", label);
  ZV_TRY(reply, parse_reply(ep, *parsed));
  // The streamed answer's bound holds here too: the whole body came, but no more of it is taken
  // than a stream would have kept.
  if (answer_weight(reply->content) > kMaxAnswerBytes) return std::unexpected(answer_too_long_error());
  return reply;
}

}  // namespace

core::Result<LlmReply> call_llm(const LlmEndpoint& endpoint, const std::vector<LlmMessage>& messages,
                                const core::CancelToken& cancel, const BlockingOptions& options) {
  // Starts with the key so that a failure in prepare or build_http_client, before call_secrets has
  // run, is scrubbed too.
  std::vector<std::string> secrets{endpoint.api_key};
  auto r = call_inner(endpoint, messages, cancel, options, secrets);
  if (!r) {
    std::string& m = r.error().message;
    if (endpoint.protocol == ProviderApiKind::gemini) m = redact_api_key_query(m);
    m = core::redact_secrets(m, secrets);
  }
  return r;
}

// The strings and headers are taken by value and moved into the endpoint, while messages is only
// borrowed for the call. No options are passed on, so the 180-second idle limit and the saved
// proxy settings apply.
core::Result<LlmReply> call_llm_blocking(std::string base_url, std::string api_key, ProviderApiKind protocol,
                                         std::string model_id, const std::vector<LlmMessage>& messages,
                                         std::map<std::string, std::string> custom_headers,
                                         settings::ProxyScope scope, const core::CancelToken& cancel) {
  LlmEndpoint ep;
  ep.base_url = std::move(base_url);
  ep.api_key = std::move(api_key);
  ep.model = std::move(model_id);
  ep.custom_headers = std::move(custom_headers);
  ep.protocol = protocol;
  ep.proxy_scope = scope;
  return call_llm(ep, messages, cancel);
}

}  // namespace llm
