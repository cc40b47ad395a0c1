#include "relay/http.hpp"

#include <fmt/format.h>

#include "relay/text.hpp"
#include "settings/proxy.hpp"

namespace relay {

core::Result<net::HttpClient> build_relay_http_client(std::uint32_t timeout_secs) {
  net::HttpClientBuilder b;
  b.timeout(std::chrono::seconds(timeout_secs));
  auto proxied = settings::apply_proxy_settings(std::move(b), settings::ProxyScope::remote_relay);
  // The addresses are redacted in the inner text only: the context names none.
  if (!proxied) return core::with_context(redact_urls(proxied.error()), "代理配置无效: {}");
  auto client = proxied->build();
  if (!client) return core::with_context(redact_urls(client.error()), "创建网络客户端失败: {}");
  return client;
}

}  // namespace relay
