/*
 * Holds the one SearchEnv of the process in a function-local static, built on first use;
 * installing replaces it for later readers.
 */
#include "agent/web/search_env.hpp"

#include "core/installed.hpp"

namespace agent {

namespace {

core::Installed<SearchEnv>& installed_search_env() {
  static core::Installed<SearchEnv> e;
  return e;
}

}  // namespace

void install_search_env(SearchEnv env) { installed_search_env().install(std::move(env)); }

std::shared_ptr<const SearchEnv> search_env() { return installed_search_env().get(); }

}  // namespace agent
