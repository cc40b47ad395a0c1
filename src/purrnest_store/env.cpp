#include "purrnest_store/env.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "free_quota/free_quota.hpp"

namespace purrnest_store {

core::TimePoint GameEnv::now() const { return clock ? clock->now() : core::clock().now(); }

core::Random& GameEnv::rng() const { return random ? *random : core::random(); }

std::filesystem::path GameEnv::root() const { return work_root.empty() ? core::work_root_dir() : work_root; }

settings::PurrNestConfig GameEnv::game_config() const {
  return config ? config() : settings::load_global_config().purrnest;
}

free_quota::FreeQuotaStore& GameEnv::quota_store() const { return quota ? *quota : free_quota::free_quota_store(); }

std::string GameEnv::utc_date() const {
  const auto days = std::chrono::floor<std::chrono::days>(now());
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string GameEnv::time_text(core::TimePoint t) {
  std::string text = core::rfc3339_utc(t, 9);  // "...T08:15:02.123456700Z"
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  const auto dot = text.rfind('.');
  if (dot != std::string::npos) {
    std::string frac = text.substr(dot + 1);
    while (frac.size() >= 3 && frac.ends_with("000")) frac.resize(frac.size() - 3);
    text.resize(dot);
    if (!frac.empty()) text += "." + frac;
  }
  return text + "+00:00";
}

}  // namespace purrnest_store
