/*
 * Holds one process-wide environment in a function-local static, created on first use, which
 * installing replaces for later readers.
 */
#include "stat/env.hpp"

#include "core/installed.hpp"

namespace zv_stat {

namespace {

core::Installed<StatEnv>& installed_stat_env() {
  static core::Installed<StatEnv> e;
  return e;
}

}  // namespace

void install_stat_env(StatEnv env) { installed_stat_env().install(std::move(env)); }

std::shared_ptr<const StatEnv> stat_env() { return installed_stat_env().get(); }

}  // namespace zv_stat
