#include "agent/net_env.hpp"

#include "core/installed.hpp"

namespace agent {

namespace {

core::Installed<NetEnv>& installed() {
  static core::Installed<NetEnv> e;
  return e;
}

}  // namespace

void install_net_env(NetEnv env) { installed().install(std::move(env)); }

std::shared_ptr<const NetEnv> net_env() { return installed().get(); }

}  // namespace agent
