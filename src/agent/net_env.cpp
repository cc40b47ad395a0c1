/*
 * Keeps one process-wide environment, built on first use, that installs replace and readers share
 * by pointer.
 */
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

const WebEndpoints& web_endpoints() {
  static const WebEndpoints defaults;
  // Copied per thread because env's hold ends on return, and a later install could then free the
  // endpoints a reference pointed into.
  thread_local WebEndpoints copy;
  const auto env = net_env();
  if (!env->endpoints) return defaults;
  copy = *env->endpoints;
  return copy;
}

}  // namespace agent
