/*
 * Keeps the installed ConnectorsEnv in a function-local static, built on first use, so install and
 * read work even during static initialization.
 */
#include "connectors/env.hpp"

#include "core/installed.hpp"

namespace connectors {

namespace {

core::Installed<ConnectorsEnv>& installed_connectors_env() {
  static core::Installed<ConnectorsEnv> e;
  return e;
}

}  // namespace

void install_connectors_env(ConnectorsEnv env) { installed_connectors_env().install(std::move(env)); }

std::shared_ptr<const ConnectorsEnv> connectors_env() { return installed_connectors_env().get(); }

}  // namespace connectors
