#include "agent/sandbox_net.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace agent {

namespace fs = std::filesystem;

namespace {

std::mutex& relay_mu() {
  static std::mutex mu;
  return mu;
}
fs::path& relay_override() {
  static fs::path p;
  return p;
}

}  // namespace

SandboxNetwork sandbox_network() {
  const fs::path relay = sandbox_relay_path();
  if (::access(relay.c_str(), X_OK) != 0) return {};
  const auto socket = program_proxy_socket();
  if (!socket) return {};
  // The relay is bound in beside the socket, so it runs wherever it is installed (a hidden
  // folder, the host's /tmp).
  const std::string inside_dir = fs::path(kSandboxProxySocket).parent_path().string();
  const std::string inside_relay = inside_dir + "/zelvik-net-relay";
  SandboxNetwork n;
  n.bwrap_args = {"--ro-bind", relay.string(), inside_relay, "--bind", socket->string(), std::string(kSandboxProxySocket)};
  n.command_prefix = {inside_relay, std::string(kSandboxProxySocket), std::to_string(kSandboxProxyPort), "--"};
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

fs::path sandbox_relay_path() {
  {
    std::lock_guard lock(relay_mu());
    if (!relay_override().empty()) return relay_override();
  }
  if (const char* env = std::getenv("ZELVIK_NET_RELAY"); env && *env) return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("zelvik-net-relay") : self.parent_path() / "zelvik-net-relay";
}

void set_sandbox_relay_path(fs::path path) {
  std::lock_guard lock(relay_mu());
  relay_override() = std::move(path);
}

}  // namespace agent
