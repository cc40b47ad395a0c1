#include "relay/http.hpp"

#include <fmt/format.h>

#include "relay/text.hpp"
#include "settings/proxy.hpp"

namespace relay {

core::Result<net::HttpClient> build_relay_http_client(std::uint32_t timeout_secs) {
  net::HttpClientBuilder b;
  b.timeout(std::chrono::seconds(timeout_secs));
  auto proxied = settings::apply_proxy_settings(std::move(b), settings::ProxyScope::remote_relay);
  if (!proxied) return core::fail(redact_urls(fmt::format("代理配置无效: {}", proxied.error().message)));
  auto client = proxied->build();
  if (!client) return core::fail(redact_urls(fmt::format("创建网络客户端失败: {}", client.error().message)));
  return client;
}

}  // namespace relay
