#pragma once
// The illness catalogue compiled into the game (23 illnesses) and the rules of falling ill,
// worsening, contagion and cure. The rules read time and chance from the GameEnv only, so a test
// fixes both; the writing steps drop their failures (an illness never fails the calling command).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest {

struct IllnessInfo {
  std::string_view id;
  std::string_view name;
  std::string_view symptoms;
  std::string_view cure_item;                  // an item of the item catalogue
  std::optional<std::string_view> evolves_to;  // what it can worsen into
  std::int32_t evolve_hours = 0;               // whole hours after onset before it can worsen
  double hunger_factor = 1.0, happiness_factor = 1.0, energy_factor = 1.0;  // on the hourly fall
  std::int32_t duration_days = 0;  // lasting this long puts the cat in danger
  std::uint8_t category = 0;       // 0 respiratory … 9 eye
  std::uint8_t severity = 0;       // 0 mild … 3 critical
  bool contagious = false;
};

std::span<const IllnessInfo> illness_catalog();
const IllnessInfo* find_illness(std::string_view id);
// The name, or "未知疾病".
std::string_view illness_display_name(std::string_view id);
std::vector<std::string> illness_names_of_ids(const std::vector<std::string>& ids);
// What the onset diary line names.
purrnest_store::IllnessText illness_text(std::string_view id);

// ---- rules -------------------------------------------------------------------------------------

// The most hourly rolls one elapsed-time update makes, however long the cat was left alone.
inline constexpr std::int64_t kMaxHourlyRolls = 48;

// Succeeds when u (uniform in [0, 1)) falls below n / 1000, n = round(x × 1000) clamped to 0..999.
bool chance_roll(double x, double u);
// 0..0.95 from the rarity word, affection, hunger, energy and the number of illnesses.
double illness_resistance(std::string_view rarity, std::int32_t affection, std::int32_t hunger, std::int32_t energy,
                          std::size_t illness_count);
bool is_immune_to_illness(const purrnest_store::GameEnv& env, std::string_view illness_id,
                          const std::optional<std::string>& illness_since);
// 0.25 while a health check younger than 48 hours protects the cat, else 0.
double health_check_protection(const purrnest_store::GameEnv& env, const purrnest_store::PurrnestCat& cat);
double illness_onset_weight(const purrnest_store::GameEnv& env, const purrnest_store::PurrnestCat& cat,
                            std::string_view illness_id);

// After a feeding ("feed") or a play ("play"): the illness that starts, if any (one walk).
std::optional<std::string> random_illness_for_onset(const purrnest_store::GameEnv& env,
                                                    const purrnest_store::PurrnestCat& cat, std::string_view action);
// The stat-driven onset of the elapsed-time update: one walk per elapsed whole hour (rolls, at most
// kMaxHourlyRolls); the first success.
std::optional<std::string> roll_stat_onset(const purrnest_store::GameEnv& env, const purrnest_store::PurrnestCat& cat,
                                           std::int64_t rolls);

struct IllnessChange {
  std::string cat_id;
  std::string from;  // the illness that worsened (empty for a new infection)
  std::string to;
};
// Which illnesses worsen, with one roll per elapsed whole hour (rolls, at most kMaxHourlyRolls).
std::vector<IllnessChange> evolution_rolls(const purrnest_store::GameEnv& env, const purrnest_store::PurrnestCat& cat,
                                           std::int64_t rolls);
// Stores them and writes their diary lines; failures dropped.
void evolve_illnesses(purrnest_store::Conn& c, const purrnest_store::PurrnestCat& cat, std::int64_t rolls);

// Two cats meeting: A's illnesses to B, then B's to A (one roll each).
std::vector<IllnessChange> contagion_between(const purrnest_store::GameEnv& env, const purrnest_store::PurrnestCat& a,
                                             const purrnest_store::PurrnestCat& b);
void spread_illness(purrnest_store::Conn& c, const purrnest_store::PurrnestCat& a,
                    const purrnest_store::PurrnestCat& b);

// The active source's contagious illnesses to the other living active cats, one roll per elapsed
// whole hour (rolls, at most kMaxHourlyRolls); each target catches an illness at most once.
std::vector<IllnessChange> contagion_among_active(const purrnest_store::GameEnv& env,
                                                  const purrnest_store::PurrnestCat& source,
                                                  const std::vector<purrnest_store::PurrnestCat>& all,
                                                  std::int64_t rolls);
void spread_illness_among_active_cats(purrnest_store::Conn& c, const purrnest_store::PurrnestCat& source,
                                      const std::vector<purrnest_store::PurrnestCat>& all, std::int64_t rolls);

// ---- command -----------------------------------------------------------------------------------

core::Result<purrnest_store::PurrnestCat> cure_cat(const CureCatInput& input);

}  // namespace purrnest
