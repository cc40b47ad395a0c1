#include "sandbox/network.hpp"

#include <fmt/format.h>

#include "sandbox/proxy.hpp"

namespace sandbox {

SandboxNetwork sandbox_network(std::string_view sandbox_key) {
  const auto socket = sandbox_proxy_socket(sandbox_key);
  if (!socket) return {};
  SandboxNetwork n;
  n.bwrap_args = {"--bind", socket->string(), std::string(kSandboxProxySocket)};
  n.init_args = {"--bridge", std::string(kSandboxProxySocket), std::to_string(kSandboxProxyPort)};
  return n;
}

const std::vector<std::pair<std::string, std::string>>& sandbox_proxy_env() {
  static const std::vector<std::pair<std::string, std::string>> env = [] {
    const std::string at = fmt::format("http://127.0.0.1:{}", kSandboxProxyPort);
    std::vector<std::pair<std::string, std::string>> e;
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
      e.emplace_back(name, at);
    e.emplace_back("NO_PROXY", "");
    e.emplace_back("no_proxy", "");
    return e;
  }();
  return env;
}

}  // namespace sandbox
