#include "relay/connector.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "relay/text.hpp"

namespace relay {

namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<Connector>>& connectors() {
  static std::map<std::string, std::shared_ptr<Connector>> m;
  return m;
}
}  // namespace

void register_connector(const std::string& platform, std::shared_ptr<Connector> connector) {
  std::lock_guard lock(mu());
  connectors()[platform] = std::move(connector);
}

std::shared_ptr<Connector> find_connector(const std::string& platform) {
  std::lock_guard lock(mu());
  auto it = connectors().find(platform);
  return it == connectors().end() ? nullptr : it->second;
}

std::string unregistered_platform_text(const std::string& platform) {
  return fmt::format("尚未支持{}平台连接", platform_label(platform_key(platform)));
}

}  // namespace relay
