#pragma once
// The configured proxy applied to outbound HTTP clients, per kind of traffic.

#include <cstdint>

#include "net/http.hpp"
#include "settings/config.hpp"

namespace settings {

enum class ProxyScope : std::uint8_t { llm_chat = 0, provider_test = 1, tts = 2, asr = 3, remote_relay = 4 };

bool scope_uses_proxy(const NetworkProxyConfig& cfg, ProxyScope scope);

// Checks proxy_url (trimmed; http or https only) and gives the client's proxy with the trimmed
// no_proxy list. Errors: "已启用代理网络，但代理地址为空", "代理地址格式无效",
// "代理地址必须以 http:// 或 https:// 开头", "代理地址无效: {}".
core::Result<net::Proxy> validate_proxy_url(const NetworkProxyConfig& cfg);

// The proxy address with its password replaced by kSecretMask, as the page is shown it (the
// password is a secret like a key); an address without one is returned as it is.
std::string mask_proxy_password(std::string_view url);
// The address the page sent, with the stored password put back where it sent the mask.
std::string unmask_proxy_password(std::string_view sent, std::string_view stored);

// Sets the configured proxy on the builder when it is enabled and ticked for the scope; an
// enabled but invalid proxy is an error (the client is never built to go direct instead).
core::Result<net::HttpClientBuilder> apply_proxy_settings(net::HttpClientBuilder builder, ProxyScope scope);
// The same with the given settings in place of the saved ones, for a caller that read them once
// for several clients.
core::Result<net::HttpClientBuilder> apply_proxy_settings(net::HttpClientBuilder builder, ProxyScope scope,
                                                          const NetworkProxyConfig& cfg);

}  // namespace settings
