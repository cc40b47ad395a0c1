#pragma once
// What the statistics take from their surroundings: where OpenRouter's models list (its list
// prices) is fetched from. The program runs on the default-made one (OpenRouter's own endpoint);
// a test installs one that points at a local server. Each fetch reads the one installed then.

#include <memory>
#include <string>

#include "stat/openrouter.hpp"

namespace zv_stat {

struct StatEnv {
  std::string openrouter_models_url{kOpenRouterModelsUrl};
};

void install_stat_env(StatEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const StatEnv> stat_env();

}  // namespace zv_stat
