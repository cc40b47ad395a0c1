/*
 * Runs a short model call to find out whether a configured provider or tier answers. test_provider
 * looks up the endpoint and key in the provider store, test_role gets its route from the role
 * settings, and both then go through run_test_call. Failures come out in two ways: trouble before
 * the call is a failed Result, while a call that returns an error is a successful Result with
 * success false and the reason in error_detail. The record tables tie the JSON field names to the
 * struct members.
 */
#include "llm/connection_tests.hpp"

#include <fmt/format.h>

#include <exception>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "llm/blocking.hpp"
#include "llm/http_common.hpp"
#include "llm/types.hpp"
#include "settings/providers.hpp"

namespace llm {

// A request without one of its req fields is refused before the handler runs, while unknown fields
// are ignored. An opt field without a value is written as null.
ZV_RECORD(TestProviderRequest,
          req("provider_id", &Self::provider_id),
          req("protocol", &Self::protocol),
          req("model_id", &Self::model_id))

ZV_RECORD(TestRoleRequest, req("role", &Self::role))

ZV_RECORD(ConnectionTestResult,
          req("success", &Self::success),
          req("message", &Self::message),
          opt("response_text", &Self::response_text),
          opt("error_detail", &Self::error_detail))

namespace {



// The wording only keeps the answer short. Nobody compares the reply with it, so "Sure, OK!"
// counts as a success as well.
std::vector<LlmMessage> connection_test_messages() {
  return {make_user_message("Hello, please respond with a single word: OK")};
}

// One blocking call; the key is scrubbed from any error text before it reaches the page.
core::Result<LlmReply> run_test_call(const std::string& base_url, const std::string& key,
                                     settings::ProviderApiKind protocol, const std::string& model,
                                     const std::map<std::string, std::string>& headers, std::string& error_detail) {
  auto reply = call_llm_blocking(base_url, key, protocol, model, connection_test_messages(), headers,
                                 settings::ProxyScope::provider_test);
  // Written only on failure, so the callers read error_detail only when reply holds an error.
  if (!reply) error_detail = redact_secret(reply.error().message, key);
  return reply;
}

}  // namespace

std::string role_tier_label(std::string_view tier) {
  if (tier == "general") return "General";
  if (tier == "fast") return "Fast";
  if (tier == "pro") return "Pro";
  return std::string(tier);
}

// The steps run from the protocol word through the store, the provider and its endpoint to the
// key, and the first one that fails decides the message. Nothing is sent until all of them have
// passed.
core::Result<ConnectionTestResult> test_provider(const TestProviderRequest& req) {
  ZV_TRY(protocol, settings::parse_protocol_word(req.protocol));
  auto providers = settings::load_provider_store();
  if (!providers) return core::with_context(providers.error(), "加载供应商失败: {}");
  // Points into the loaded store, as endpoint does below, so providers must stay alive and
  // unchanged until the call is done. The first entry with a matching id wins.
  const settings::ProviderConfig* provider = nullptr;
  for (const auto& p : *providers) {
    if (p.id == req.provider_id) {
      provider = &p;
      break;
    }
  }
  if (!provider) return core::fail(fmt::format("供应商未找到: {}", req.provider_id));
  const settings::ProtocolEndpoint* endpoint = nullptr;
  for (const auto& e : provider->endpoints) {
    if (e.protocol == *protocol) {
      endpoint = &e;
      break;
    }
  }
  if (!endpoint) return core::fail("该供应商未配置此协议的端点");
  auto key = settings::get_provider_api_key(req.provider_id);
  if (!key) return core::with_context(key.error(), "获取 API Key 失败: {}");

  std::string error_detail;
  // The model id goes out as received, without a look at the provider's model list.
  auto reply = run_test_call(endpoint->base_url, *key, *protocol, req.model_id, provider->custom_headers, error_detail);
  ConnectionTestResult out;
  if (reply) {
    out.success = true;
    out.message = "连接成功";
    out.response_text = reply->content;
  } else {
    out.message = "连接失败";
    out.error_detail = error_detail;
  }
  // The log gets the id, the protocol and the outcome; the reply text and error detail are left to
  // the returned result.
  core::log::info(kTarget, "provider connection test finished",
                  {{"provider_id", core::Json(req.provider_id)},
                   {"protocol", core::Json(settings::protocol_word(*protocol))},
                   {"success", core::Json(out.success)}});
  return out;
}

core::Result<ConnectionTestResult> test_role(const TestRoleRequest& req) {
  // Case and outer spaces don't matter: " Strong " becomes "strong" and then the tier "pro". The
  // error for an unknown role quotes the text as it was received.
  const std::string word = core::ascii_lower(core::trim(req.role));
  std::string tier;
  if (word == "general" || word == "fast" || word == "pro") tier = word;
  else if (word == "strong") tier = "pro";
  else return core::fail(fmt::format("不支持的角色: {}", req.role));

  ZV_TRY(route, settings::resolve_role_model(tier));
  const std::string requested = role_tier_label(route->requested_role);
  // Stays empty when the tier has its own model. When "fast" is served by "general", it reads
  // "（Fast 未单独配置，已回退到 General）".
  const std::string note =
      route->effective_role == route->requested_role
          ? std::string()
          : fmt::format("（{} 未单独配置，已回退到 {}）", requested, role_tier_label(route->effective_role));

  // A throwing call must not take the task down with the page's call unanswered.
  std::string error_detail;
  // Declared outside the try so that it can be read after it. The empty error is a placeholder:
  // the call overwrites it, or the catch returns.
  core::Result<LlmReply> reply = core::fail("");
  try {
    reply = run_test_call(route->base_url, route->api_key, route->protocol, route->model_id, route->custom_headers,
                          error_detail);
  } catch (const std::exception& e) {
    // An exception skips the redaction in run_test_call, so its text is scrubbed here. It comes
    // back as a failed Result, not as a result with success false.
    return core::fail(fmt::format("角色连接测试执行失败: {}", redact_secret(e.what(), route->api_key)));
  }
  ConnectionTestResult out;
  out.success = reply.has_value();
  // The label is the requested tier, while the provider and model are those really called, so a
  // fallback shows in the note and in the model name.
  out.message = fmt::format("{} {}{} · {} / {}", requested, out.success ? "连接成功" : "连接失败", note,
                            route->provider_name, route->model_id);
  if (reply) out.response_text = reply->content;
  else out.error_detail = error_detail;
  core::log::info(kTarget, "role connection test finished",
                  {{"role", core::Json(route->requested_role)},
                   {"effective_role", core::Json(route->effective_role)},
                   {"success", core::Json(out.success)}});
  return out;
}

}  // namespace llm
