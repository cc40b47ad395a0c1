/*
 * Supplies what surrounds a model request's body: a client with its limits and proxy, the headers,
 * and error texts with the secrets taken out. protocol_headers picks the authentication by
 * protocol and adds the host-bound groups, which check the address through url_is_host before they
 * append anything. It needs the finished body, because the signature covers those bytes. When a
 * call fails, call_secrets collects what must not show and quote_error_body applies it to the
 * quoted reply.
 */
#include "llm/http_common.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"

namespace llm {

core::Result<net::HttpClient> build_http_client(settings::ProxyScope scope,
                                                const std::optional<settings::NetworkProxyConfig>& proxy) {
  net::HttpClientBuilder b;
  b.connect_timeout(std::chrono::seconds(30));
  // A total limit would also end an answer that is still arriving after 120 s, so chat calls get
  // the connect limit alone.
  if (scope != settings::ProxyScope::llm_chat) b.timeout(std::chrono::seconds(120));
  // Either branch moves the builder away, so b must not be used after this; applied holds the
  // limits and the proxy together.
  ZV_TRY(applied, proxy ? settings::apply_proxy_settings(std::move(b), scope, *proxy)
                        : settings::apply_proxy_settings(std::move(b), scope));
  auto client = applied->build();
  if (!client) return core::with_context(client.error(), "创建网络客户端失败: {}");
  return client;
}

bool url_is_host(std::string_view base_url, std::string_view host) {
  auto u = net::parse_url(base_url);
  // An empty host has to be refused here, since every text ends with the empty one and the suffix
  // test below would then accept a host ending in a dot.
  if (!u || u->scheme != "https" || host.empty()) return false;
  const std::string& h = u->host;
  if (h == host) return true;
  // The character before the suffix must be a dot: in "eu.openrouter.ai" index 16 - 13 - 1 = 2 is
  // '.', in "evilopenrouter.ai" index 3 is 'l'. The size test comes first so that the unsigned
  // subtraction can't wrap.
  return h.size() > host.size() && h.ends_with(host) && h[h.size() - host.size() - 1] == '.';
}

void add_openrouter_headers(net::Headers& headers, std::string_view base_url) {
  if (!url_is_host(core::trim(base_url), kOpenRouterHost)) return;
  headers.emplace_back("X-Title", "zelvik-work");
  headers.emplace_back("HTTP-Referer", kProductSite);
}

void add_free_api_signature_headers(net::Headers& headers, std::string_view base_url, std::string_view body,
                                    const FreeService& service) {
  if (service.host.empty() || !url_is_host(core::trim(base_url), service.host)) return;
  const std::string ts = std::to_string(unix_time_now_secs());
  // A fresh nonce makes two signatures differ even for the same body within the same second.
  const std::string nonce = core::uuid_v4();
  std::string signed_text = ts + "\n" + nonce + "\n";
  // The body goes in byte for byte; serialising it again after this point would make the signature
  // wrong.
  signed_text.append(body);
  headers.emplace_back("X-Zelvik-Ts", ts);
  headers.emplace_back("X-Zelvik-Nonce", nonce);
  headers.emplace_back("X-Zelvik-Sig", core::hmac_sha256_hex(service.signing_key, signed_text));
}

void add_free_api_signature_headers(net::Headers& headers, std::string_view base_url, std::string_view body) {
  add_free_api_signature_headers(headers, base_url, body, free_service());
}

net::Headers protocol_headers(const LlmEndpoint& ep, std::string_view body) {
  net::Headers h{{"Content-Type", "application/json"}};
  switch (ep.protocol) {
    case settings::ProviderApiKind::openai:
    case settings::ProviderApiKind::openai_response:
      h.emplace_back("Authorization", "Bearer " + ep.api_key);
      add_openrouter_headers(h, ep.base_url);
      add_free_api_signature_headers(h, ep.base_url, body);
      break;
    case settings::ProviderApiKind::gemini:
      h.emplace_back("x-goog-api-key", ep.api_key);
      break;
    case settings::ProviderApiKind::anthropic:
      h.emplace_back("x-api-key", ep.api_key);
      h.emplace_back("anthropic-version", "2023-06-01");
      break;
  }
  // Appended after the protocol's own headers, without replacing one of the same name.
  for (const auto& [k, v] : ep.custom_headers) h.emplace_back(k, v);
  return h;
}

std::string trim_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string quote_error_body(std::string_view body, const std::vector<std::string>& secrets) {
  return core::redact_and_cut(body, secrets);
}

std::vector<std::string> call_secrets(const LlmEndpoint& endpoint, const net::HttpClient& client) {
  std::vector<std::string> out = net::proxy_secrets(client.options());
  out.push_back(endpoint.api_key);
  return out;
}

std::string status_text(int status) {
  const char* p = net::reason_phrase(status);
  // The code is padded to three digits, and the phrase may be null for a code without one.
  return fmt::format("{:03} {}", status, p ? p : "<unknown status code>");
}

std::string refusal_status_text(int status, std::string_view retry_after) {
  if (retry_after.empty()) return status_text(status);
  return fmt::format("{}, retry-after: {}", status_text(status), retry_after);
}

core::ErrorCode refusal_kind(const net::StreamOutcome& out) {
  return out.proxy_refusal != 0 ? core::ErrorKind::proxy_refused : core::ErrorKind::none;
}

std::string redact_api_key_query(std::string_view text) {
  const auto at = text.find("key=");
  if (at == std::string_view::npos) return std::string(text);
  const auto from = at + 4;
  // The value ends at a blank, a quote or "&", so the sentence around an address survives: in "GET
  // /m?alt=sse&key=SECRET&x=1 failed" from is 19 and stop is 25, which keeps "&x=1 failed".
  auto stop = text.find_first_of(" \"&'", from);
  if (stop == std::string_view::npos) stop = text.size();
  return std::string(text.substr(0, from)) + "[REDACTED]" + std::string(text.substr(stop));
}

std::string redact_secret(std::string_view text, std::string_view key) {
  return core::redact_secrets(text, {std::string(key)});
}

std::int64_t unix_time_now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace llm
