/*
 * Resolves each dependency of the game at the moment of use: a value set in GameEnv wins, and an
 * unset one falls back to the process-wide default.
 */
#include "purrnest_store/env.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "free_quota/free_quota.hpp"

namespace purrnest_store {

core::TimePoint GameEnv::now() const { return clock ? clock->now() : core::clock().now(); }

core::Random& GameEnv::rng() const { return random ? *random : core::random(); }

std::filesystem::path GameEnv::root() const { return work_root.empty() ? core::work_root_dir() : work_root; }

// Asked anew on each call; GameEnv keeps no copy of the result.
settings::PurrNestConfig GameEnv::game_config() const {
  return config ? config() : settings::load_global_config().purrnest;
}

free_quota::FreeQuotaStore& GameEnv::quota_store() const { return quota ? *quota : free_quota::free_quota_store(); }

std::string GameEnv::utc_date() const {
  // floor rounds towards the earlier day, so times before 1970 also get their right date.
  const auto days = std::chrono::floor<std::chrono::days>(now());
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string GameEnv::time_text(core::TimePoint t) { return core::rfc3339_utc_exact(t); }

}  // namespace purrnest_store
