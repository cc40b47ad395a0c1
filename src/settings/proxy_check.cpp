#include "settings/proxy_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"
#include "net/url.hpp"
#include "settings/config.hpp"
#include "settings/providers.hpp"
#include "settings/proxy.hpp"

namespace settings {

ZV_RECORD(CheckProxyConnectivityRequest,
          opt("scope", &Self::scope),
          opt("target_url", &Self::target_url),
          opt("timeout_secs", &Self::timeout_secs))

ZV_RECORD(ProxyCheckResult,
          req("success", &Self::success),
          req("scope", &Self::scope),
          req("target_url", &Self::target_url),
          opt("status_code", &Self::status_code),
          opt("latency_ms", &Self::latency_ms),
          req("used_fallback_target", &Self::used_fallback_target),
          req("message", &Self::message),
          opt("error_detail", &Self::error_detail))

// ---- the speech stores' endpoints (their owner's full stores read the same files) ------------

struct TtsProviderTarget {
  std::string id;
  std::string endpoint;
  static const core::RecordDesc& record();
};
ZV_RECORD(TtsProviderTarget, opt("id", &Self::id), opt("endpoint", &Self::endpoint))
struct TtsTargets {
  std::string active_provider_id;
  std::vector<TtsProviderTarget> providers;
  static const core::RecordDesc& record();
};
ZV_RECORD(TtsTargets, opt("active_provider_id", &Self::active_provider_id), opt("providers", &Self::providers))
struct AsrProviderTarget {
  std::string id;
  std::map<std::string, std::string> endpoints;
  static const core::RecordDesc& record();
};
ZV_RECORD(AsrProviderTarget, opt("id", &Self::id), opt("endpoints", &Self::endpoints))
struct AsrTargets {
  std::string active_provider_id;
  std::vector<AsrProviderTarget> providers;
  static const core::RecordDesc& record();
};
ZV_RECORD(AsrTargets, opt("active_provider_id", &Self::active_provider_id), opt("providers", &Self::providers))

namespace {

template <class T>
std::optional<T> read_targets(const char* file) {
  auto bytes = core::read_store_file(core::settings_dir() / file);
  if (!bytes || !*bytes) return std::nullopt;
  auto doc = core::parse_toml(**bytes);
  if (!doc) return std::nullopt;
  auto rec = core::from_json<T>(*doc);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

template <class P>
const P* active_or_first(const std::vector<P>& list, const std::string& active) {
  if (list.empty()) return nullptr;
  for (const auto& p : list)
    if (p.id == active) return &p;
  return &list.front();
}

// ---- proxy self-test -------------------------------------------------------------------------

constexpr const char* kRelayTarget = "https://open.feishu.cn/";
constexpr const char* kPublicTarget = "https://www.bing.com/";

struct Target {
  std::string url;
  bool fallback = false;
};

Target resolve_proxy_check_target(ProxyScope scope) {
  auto accept = [](const std::string& text) -> std::optional<std::string> {
    auto u = to_http_check_url(text);
    if (!u) return std::nullopt;
    return *u;
  };
  switch (scope) {
    case ProxyScope::llm_chat:
    case ProxyScope::provider_test:
      if (auto route = resolve_role_model("general")) {
        if (auto u = accept(route->base_url)) return {*u, false};
      }
      break;
    case ProxyScope::tts:
      if (auto s = read_targets<TtsTargets>("tts_providers.toml")) {
        if (const auto* p = active_or_first(s->providers, s->active_provider_id)) {
          if (auto u = accept(p->endpoint)) return {*u, false};
        }
      }
      break;
    case ProxyScope::asr:
      if (auto s = read_targets<AsrTargets>("asr_providers.toml")) {
        if (const auto* p = active_or_first(s->providers, s->active_provider_id)) {
          for (const auto& [mode, url] : p->endpoints)
            if (auto u = accept(url)) return {*u, false};
        }
      }
      break;
    case ProxyScope::remote_relay:
      return {kRelayTarget, true};
  }
  return {kPublicTarget, true};
}

}  // namespace

core::Result<ProxyCheckResult> check_proxy_connectivity_cmd(std::optional<CheckProxyConnectivityRequest> req_in) {
  CheckProxyConnectivityRequest req = req_in.value_or(CheckProxyConnectivityRequest{});
  ProxyCheckResult out;
  std::string_view scope_text = req.scope ? core::trim(*req.scope) : std::string_view();
  if (scope_text.empty()) scope_text = "llm_chat";
  out.scope = std::string(scope_text);
  const std::string word = core::ascii_lower(scope_text);
  ProxyScope scope;
  if (word == "llm_chat" || word == "llm" || word == "chat") scope = ProxyScope::llm_chat;
  else if (word == "provider_test" || word == "provider" || word == "test") scope = ProxyScope::provider_test;
  else if (word == "tts") scope = ProxyScope::tts;
  else if (word == "asr") scope = ProxyScope::asr;
  else if (word == "remote_relay" || word == "remote") scope = ProxyScope::remote_relay;
  else return core::fail(fmt::format("不支持的自检范围: {}", word));

  const NetworkProxyConfig proxy = load_global_config().general.network_proxy;
  if (req.target_url && !core::is_blank(*req.target_url)) {
    ZV_TRY(u, to_http_check_url(*req.target_url));
    out.target_url = *u;
  } else {
    Target t = resolve_proxy_check_target(scope);
    out.target_url = t.url;
    out.used_fallback_target = t.fallback;
  }
  if (!proxy.enabled) {
    out.message = "代理网络未启用，请先开启“启用代理网络”";
    return out;
  }
  if (!scope_uses_proxy(proxy, scope)) {
    out.message = "该功能未勾选使用代理，请先在“代理生效范围”中启用";
    return out;
  }
  const std::uint64_t secs = std::clamp<std::uint64_t>(req.timeout_secs.value_or(12), 3, 30);
  auto builder = apply_proxy_settings(net::HttpClientBuilder().timeout(std::chrono::seconds(secs)), scope);
  if (!builder) {
    out.message = "代理配置无效，请检查代理地址";
    out.error_detail = builder.error().message;
    return out;
  }
  auto client = builder->build();
  if (!client) {
    out.message = "初始化网络客户端失败";
    out.error_detail = client.error().message;
    return out;
  }
  net::HttpRequest request;
  request.url = out.target_url;
  request.read_body = false;
  const auto started = std::chrono::steady_clock::now();
  auto response = client->send(request);
  if (!response) {
    out.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    out.message = "代理连通失败";
    out.error_detail = response.error().message;
    return out;
  }
  const int status = response->status;
  out.status_code = static_cast<std::uint16_t>(status);
  out.latency_ms = static_cast<std::uint64_t>(response->time_to_status.count());
  if (status < 400) {
    out.success = true;
    out.message = fmt::format("代理连通正常（HTTP {}）", status);
  } else if (status == 407) {
    // The proxy's own refusal: the target was never asked.
    out.message = fmt::format("代理拒绝了请求：HTTP 407 {}，请检查代理的用户名和密码", net::reason_phrase(status));
  } else if (status < 500) {
    out.success = true;
    out.message = fmt::format("代理可达目标，返回 HTTP {}（通常是鉴权或路径限制）", status);
  } else {
    out.message = fmt::format("目标服务返回 HTTP {}，请检查上游服务状态", status);
  }
  return out;
}

core::Result<std::string> to_http_check_url(std::string_view target) {
  std::string_view t = core::trim(target);
  if (t.empty()) return core::fail("自检目标地址不能为空");
  auto u = net::parse_url(t);
  if (!u) return core::fail("自检目标地址格式无效");
  if (u->scheme == "ws") u->scheme = "http";
  else if (u->scheme == "wss") u->scheme = "https";
  else if (u->scheme != "http" && u->scheme != "https") return core::fail("自检目标地址必须是 http(s):// 或 ws(s)://");
  return u->serialize(false, false);
}


}  // namespace settings
