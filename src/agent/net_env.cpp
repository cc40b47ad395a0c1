#include "agent/net_env.hpp"

#include <mutex>

namespace agent {

namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const NetEnv>& installed() {
  static std::shared_ptr<const NetEnv> e = std::make_shared<const NetEnv>();
  return e;
}

}  // namespace

void install_net_env(NetEnv env) {
  auto next = std::make_shared<const NetEnv>(std::move(env));
  std::lock_guard lock(env_mutex());
  installed() = std::move(next);
}

std::shared_ptr<const NetEnv> net_env() {
  std::lock_guard lock(env_mutex());
  return installed();
}

}  // namespace agent
