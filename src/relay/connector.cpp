/*
 * Holds one connector slot per platform, indexed by the enum's value and guarded by one mutex.
 * Registering again replaces the slot; a lookup copies the shared pointer, so a caller's connector
 * outlives a replacement, and an empty slot gives null.
 */
#include "relay/connector.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>


namespace relay {

namespace {
std::mutex& mu() {
  // Built on first use, so a registration made during static initialisation finds it ready.
  static std::mutex m;
  return m;
}
std::array<std::shared_ptr<Connector>, 3>& connectors() {
  static std::array<std::shared_ptr<Connector>, 3> c;
  return c;
}
}  // namespace

core::Result<std::string> Connector::fetch_image(const RelayRunContext&, const std::string&) {
  return core::fail("图片已失效，无法重新获取");
}

void register_connector(Platform platform, std::shared_ptr<Connector> connector) {
  std::lock_guard lock(mu());
  connectors()[static_cast<std::size_t>(platform)] = std::move(connector);
}

std::shared_ptr<Connector> find_connector(Platform platform) {
  std::lock_guard lock(mu());
  return connectors()[static_cast<std::size_t>(platform)];
}

std::string unregistered_platform_text(Platform platform) {
  return fmt::format("尚未支持{}平台连接", label_of(platform));
}

}  // namespace relay
