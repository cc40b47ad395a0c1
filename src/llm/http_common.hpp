#pragma once
// What every model request shares: the client per call, the protocol headers, error texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "llm/types.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"
#include "settings/free_service.hpp"
#include "settings/proxy.hpp"

namespace llm {

inline constexpr const char* kOpenRouterHost = "openrouter.ai";
inline constexpr const char* kProductSite = "https://zelvik.app";

// Connect limit 30 s; total limit 120 s for every scope but llm_chat; the scope's proxy, from
// the given settings or else the saved ones.
// Errors: those of apply_proxy_settings, "创建网络客户端失败: {}".
core::Result<net::HttpClient> build_http_client(
    settings::ProxyScope scope, const std::optional<settings::NetworkProxyConfig>& proxy = std::nullopt);

// True when base_url is an https address whose host is host itself or a sub-domain of it. The
// attribution and signature headers go only there, never to a look-alike address.
bool url_is_host(std::string_view base_url, std::string_view host);

// The attribution headers ("X-Title", "HTTP-Referer") when base_url is OpenRouter's.
void add_openrouter_headers(net::Headers& headers, std::string_view base_url);
using settings::FreeService;
using settings::free_service;

// "X-Zelvik-Ts", "X-Zelvik-Nonce", "X-Zelvik-Sig" when base_url is the free-model service's: an
// HMAC-SHA256 under key of "{ts}\n{nonce}\n{body}", body being the exact bytes sent.
void add_free_api_signature_headers(net::Headers& headers, std::string_view base_url, std::string_view body);
void add_free_api_signature_headers(net::Headers& headers, std::string_view base_url, std::string_view body,
                                    const FreeService& service);

// A model request ready to send.
struct BuiltRequest {
  std::string url;
  net::Headers headers;
  std::string body;
};

// Every header of a request to ep whose body is body: the protocol's authentication, the header
// groups of its address (OpenAI-compatible only), then the endpoint's custom headers.
net::Headers protocol_headers(const LlmEndpoint& ep, std::string_view body);

// base_url without its trailing "/" characters.
std::string trim_base_url(std::string_view base_url);

// An outside body as an error text quotes it: the call's secrets redacted first, then at most
// 500 bytes cut at a character boundary with "..." (see core::redact_and_cut).
std::string quote_error_body(std::string_view body, const std::vector<std::string>& secrets);

// What no error text of a call may show: the endpoint's key and the client's proxy credentials.
std::vector<std::string> call_secrets(const LlmEndpoint& endpoint, const net::HttpClient& client);

// "429 Too Many Requests"; "<unknown status code>" stands for a phrase the code lacks.
std::string status_text(int status);
// The status of a refused call as its error text names it: status_text, and the server's
// Retry-After seconds when it sent them ("429 Too Many Requests, retry-after: 30"), so the turn's
// retry waits as long as the provider asked.
std::string refusal_status_text(int status, std::string_view retry_after);

// The kind of a failed call's error: proxy_refused when the network proxy refused the call itself
// (net::StreamOutcome::proxy_refusal), so that nobody changes a right key for it; none otherwise.
// The error's text stays the call's own ("请求 {} API 失败: {}", "{} API 返回错误 ({}): {}").
core::ErrorCode refusal_kind(const net::StreamOutcome& out);

// The value of the first "key=" parameter replaced by "[REDACTED]".
std::string redact_api_key_query(std::string_view text);
// Every occurrence of the key replaced by "[REDACTED]" (an empty key changes nothing).
std::string redact_secret(std::string_view text, std::string_view key);

std::int64_t unix_time_now_secs();

}  // namespace llm
