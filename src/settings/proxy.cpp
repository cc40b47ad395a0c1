#include "settings/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/strings.hpp"
#include "net/url.hpp"
#include "settings/global_config.hpp"

namespace settings {

bool scope_uses_proxy(const NetworkProxyConfig& cfg, ProxyScope scope) {
  switch (scope) {
    case ProxyScope::llm_chat: return cfg.use_for_llm_chat;
    case ProxyScope::provider_test: return cfg.use_for_provider_test;
    case ProxyScope::tts: return cfg.use_for_tts;
    case ProxyScope::asr: return cfg.use_for_asr;
    case ProxyScope::remote_relay: return cfg.use_for_remote_relay;
  }
  return cfg.use_for_llm_chat;
}

core::Result<net::Proxy> validate_proxy_url(const NetworkProxyConfig& cfg) {
  const std::string_view url = core::trim(cfg.proxy_url);
  if (url.empty()) return core::fail("已启用代理网络，但代理地址为空");
  auto parsed = net::parse_url(url);
  if (!parsed) return core::fail("代理地址格式无效");
  if (parsed->scheme != "http" && parsed->scheme != "https") return core::fail("代理地址必须以 http:// 或 https:// 开头");
  auto proxy = net::make_proxy(std::string(url), std::string(core::trim(cfg.no_proxy)));
  if (!proxy) return core::with_context(proxy.error(), "代理地址无效: {}");
  return proxy;
}

namespace {

// Where the password of "scheme://user:password@host..." lies in the text, if it has one.
std::optional<std::pair<std::size_t, std::size_t>> password_span(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const std::string_view authority = url.substr(from, end - from);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;
  return std::pair{from + colon + 1, at - colon - 1};
}

}  // namespace

std::string mask_proxy_password(std::string_view url) {
  std::string out(url);
  if (auto span = password_span(url)) out.replace(span->first, span->second, kSecretMask);
  return out;
}

std::string unmask_proxy_password(std::string_view sent, std::string_view stored) {
  std::string out(sent);
  auto mine = password_span(sent);
  auto theirs = password_span(stored);
  if (mine && theirs && sent.substr(mine->first, mine->second) == kSecretMask)
    out.replace(mine->first, mine->second, stored.substr(theirs->first, theirs->second));
  return out;
}

core::Result<net::HttpClientBuilder> apply_proxy_settings(net::HttpClientBuilder builder, ProxyScope scope) {
  return apply_proxy_settings(std::move(builder), scope, global_config()->general.network_proxy);
}

core::Result<net::HttpClientBuilder> apply_proxy_settings(net::HttpClientBuilder builder, ProxyScope scope,
                                                          const NetworkProxyConfig& cfg) {
  if (!cfg.enabled || !scope_uses_proxy(cfg, scope)) return builder;
  ZV_TRY(proxy, validate_proxy_url(cfg));
  builder.proxy(std::move(*proxy));
  return builder;
}

}  // namespace settings
