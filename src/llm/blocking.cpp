#include "llm/blocking.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "llm/convert.hpp"
#include "llm/http_common.hpp"
#include "llm/sse.hpp"
#include "net/stream.hpp"

namespace llm {

using core::Json;
using core::JsonObject;
using settings::ProviderApiKind;

namespace {

// A reply larger than this is not a chat answer; stop before it fills the memory.
constexpr std::size_t kMaxReplyBody = 64u << 20;

const Json* at(const Json* v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (!v || !v->is_object()) return nullptr;
    v = v->find(k);
  }
  return v;
}

std::string model_of(const Json& reply) {
  const Json* m = reply.find("model");
  return m && m->is_string() ? m->as_string() : std::string();
}

struct Prepared {
  std::string label;
  net::StreamRequest request;
};

}  // namespace

core::Result<LlmReply> parse_chat_completion_reply(const Json& reply) {
  LlmReply r;
  if (const Json* choices = reply.find("choices"); choices && choices->is_array() && !choices->items().empty()) {
    const Json* c = at(&choices->items().front(), {"message", "content"});
    if (c && c->is_string()) r.content = c->as_string();
  }
  if (r.content.empty()) return core::fail("OpenAI 返回了空内容");
  r.model = model_of(reply);
  r.prompt_tokens = json_count(at(&reply, {"usage", "prompt_tokens"}));
  r.completion_tokens = json_count(at(&reply, {"usage", "completion_tokens"}));
  return r;
}

core::Result<LlmReply> parse_responses_reply(const Json& reply) {
  LlmReply r;
  if (const Json* output = reply.find("output"); output && output->is_array()) {
    for (const auto& item : output->items()) {
      const Json* type = at(&item, {"type"});
      if (!type || !type->is_string() || type->as_string() != "message") continue;
      const Json* content = item.find("content");
      if (!content || !content->is_array()) continue;
      for (const auto& part : content->items()) {
        const Json* pt = at(&part, {"type"});
        const Json* text = at(&part, {"text"});
        if (pt && pt->is_string() && pt->as_string() == "output_text" && text && text->is_string()) {
          r.content += text->as_string();
        }
      }
    }
  }
  if (r.content.empty()) return core::fail("OpenAI Response API 返回了空内容");
  r.model = model_of(reply);
  r.prompt_tokens = json_count(at(&reply, {"usage", "input_tokens"}));
  r.completion_tokens = json_count(at(&reply, {"usage", "output_tokens"}));
  return r;
}

core::Result<LlmReply> parse_anthropic_reply(const Json& reply) {
  LlmReply r;
  if (const Json* content = reply.find("content"); content && content->is_array()) {
    for (const auto& block : content->items()) {
      const Json* type = at(&block, {"type"});
      const Json* text = at(&block, {"text"});
      if (type && type->is_string() && type->as_string() == "text" && text && text->is_string()) {
        r.content += text->as_string();
      }
    }
  }
  if (r.content.empty()) return core::fail("Anthropic API 返回了空内容");
  r.model = model_of(reply);
  r.prompt_tokens = json_count(at(&reply, {"usage", "input_tokens"}));
  r.completion_tokens = json_count(at(&reply, {"usage", "output_tokens"}));
  return r;
}

core::Result<LlmReply> parse_gemini_reply(const Json& reply, const std::string& model) {
  LlmReply r;
  if (const Json* cands = reply.find("candidates"); cands && cands->is_array() && !cands->items().empty()) {
    const Json* parts = at(&cands->items().front(), {"content", "parts"});
    if (parts && parts->is_array()) {
      for (const auto& part : parts->items()) {
        const Json* text = at(&part, {"text"});
        if (text && text->is_string()) r.content += text->as_string();
      }
    }
  }
  if (r.content.empty()) return core::fail("Gemini API 返回了空内容");
  r.model = model;
  r.prompt_tokens = json_count(at(&reply, {"usageMetadata", "promptTokenCount"}));
  r.completion_tokens = json_count(at(&reply, {"usageMetadata", "candidatesTokenCount"}));
  return r;
}

namespace {

core::Result<Prepared> prepare(const LlmEndpoint& ep, const std::vector<LlmMessage>& messages) {
  Prepared p;
  switch (ep.protocol) {
    case ProviderApiKind::openai:
    case ProviderApiKind::openai_response: {
      const bool responses = ep.protocol == ProviderApiKind::openai_response;
      p.label = "OpenAI";
      p.request.url = trim_base_url(ep.base_url) + (responses ? "/responses" : "/chat/completions");
      Json conversation = responses ? convert_messages_for_responses(messages) : convert_messages_for_openai(messages);
      p.request.body = sorted_object({{responses ? "input" : "messages", std::move(conversation)}, {"model", ep.model}}).dump();
      break;
    }
    case ProviderApiKind::gemini: {
      auto body = gemini_conversation(messages);
      if (!body) return std::unexpected(body.error());
      p.label = "Gemini";
      p.request.url = gemini_url(ep, "generateContent");
      p.request.body = sorted_object(std::move(*body)).dump();
      break;
    }
    case ProviderApiKind::anthropic: {
      auto body = anthropic_conversation(messages);
      if (!body) return std::unexpected(body.error());
      body->emplace_back("max_tokens", 8192);
      body->emplace_back("model", ep.model);
      p.label = "Anthropic";
      p.request.url = trim_base_url(ep.base_url) + "/v1/messages";
      p.request.body = sorted_object(std::move(*body)).dump();
      break;
    }
  }
  p.request.headers = protocol_headers(ep, p.request.body);
  return p;
}

core::Result<LlmReply> call_inner(const LlmEndpoint& ep, const std::vector<LlmMessage>& messages,
                                  const core::CancelToken& cancel, const BlockingOptions& options) {
  auto prepared = prepare(ep, messages);
  if (!prepared) return std::unexpected(prepared.error());
  const std::string& label = prepared->label;
  auto client = build_http_client(ep.proxy_scope, options.proxy);
  if (!client) return std::unexpected(client.error());
  std::string body;
  bool too_large = false;
  auto out = net::stream_request(client->options(), prepared->request, cancel, options.idle_limit,
                            [&](std::string_view chunk) {
                              if (body.size() + chunk.size() > kMaxReplyBody) {
                                too_large = true;
                                return false;
                              }
                              body.append(chunk);
                              return true;
                            });
  using Kind = net::StreamOutcome::Kind;
  switch (out.kind) {
    case Kind::Cancelled:
      return std::unexpected(core::Error("请求已取消", "cancelled"));
    case Kind::IdleTimeout:
      return core::fail(fmt::format("读取 {} 响应失败: {}秒内无数据", label,
                                    std::chrono::duration_cast<std::chrono::seconds>(options.idle_limit).count()));
    case Kind::SendFailed:
      return core::fail(fmt::format("请求 {} API 失败: {}", label, out.error));
    case Kind::ReadFailed:
      return core::fail(fmt::format("读取 {} 响应失败: {}", label, out.error));
    case Kind::Stopped:
      if (too_large) return core::fail(fmt::format("读取 {} 响应失败: 响应过大", label));
      break;
    case Kind::ErrorStatus:
      return core::fail(fmt::format("{} API 返回错误 ({}): {}", label, status_text(out.status),
                                    truncate_error_body(core::lossy_utf8(out.error_body))));
    case Kind::Ended:
      break;
  }
  auto parsed = core::parse_json(core::lossy_utf8(body));
  if (!parsed) return core::fail(fmt::format("解析 {} 响应 JSON 失败: {}", label, parsed.error().message));
  switch (ep.protocol) {
    case ProviderApiKind::openai:
      return parse_chat_completion_reply(*parsed);
    case ProviderApiKind::openai_response:
      return parse_responses_reply(*parsed);
    case ProviderApiKind::gemini:
      return parse_gemini_reply(*parsed, ep.model);
    case ProviderApiKind::anthropic:
      break;
  }
  return parse_anthropic_reply(*parsed);
}

}  // namespace

core::Result<LlmReply> call_llm(const LlmEndpoint& endpoint, const std::vector<LlmMessage>& messages,
                                const core::CancelToken& cancel, const BlockingOptions& options) {
  auto r = call_inner(endpoint, messages, cancel, options);
  if (!r) {
    std::string& m = r.error().message;
    if (endpoint.protocol == ProviderApiKind::gemini) m = redact_api_key_query(m);
    m = redact_secret(m, endpoint.api_key);
  }
  return r;
}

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
