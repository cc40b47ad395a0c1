#pragma once
// The elapsed-time update of a cat (decay, affection loss, danger, death, old age, and the hourly
// illness rolls), revival, growth events, and the low-stat notifications. A cat that dies leaves
// the desktop: its flag is cleared and its window closed once the game mutex is released.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest {

inline constexpr std::int64_t kDangerSeconds = 604800;    // 7 days in danger before death
inline constexpr std::int64_t kOldAgeSeconds = 7776000;   // 90 days
inline constexpr double kOldAgeChance = 0.02;

// The pure part of the update: what the stats become after the whole hours since last_interaction.
struct DecayStep {
  std::int64_t hours = 0;  // whole hours counted, at most 48 (0: less than an hour passed)
  std::int32_t hunger = 0, happiness = 0, energy = 0;  // before clamping
  std::int32_t affection = 0;
  bool in_danger = false;
  std::string death_cause;  // "starvation", "depression" or "illness", for a cat in danger
};
// Fails with "解析时间失败" when last_interaction does not parse.
core::Result<DecayStep> decay_step(const purrnest_store::GameEnv& env, const purrnest_store::PurrnestCat& cat);

struct ElapsedUpdate {
  purrnest_store::PurrnestCat cat;
  std::int64_t hours = 0;  // the hours this update counted (the illness rolls follow them)
  bool died = false;       // died in this update
};
// Decay, affection loss, danger and death of one cat ("未找到猫咪" for an unknown id).
core::Result<ElapsedUpdate> check_cat_death(purrnest_store::Conn& c, std::string_view cat_id);
// check_cat_death, then one round of illness rolls per counted hour: worsening, stat onset and
// contagion among the active cats.
core::Result<ElapsedUpdate> run_elapsed_time(purrnest_store::Conn& c, std::string_view cat_id);

// "purrnest_" and the id without the characters that are neither letters, digits nor '-'.
std::string cat_window_label(std::string_view cat_id);
// Closes the windows of cats that died (call without the game mutex held).
void close_cat_windows(const purrnest_store::GameEnv& env, const std::vector<std::string>& cat_ids);

struct GrowthEvent {
  std::string cat_id, cat_name;
  std::int32_t old_stage = 0, new_stage = 0;
  std::string new_stage_name;
  static const core::RecordDesc& record();
};

struct CatWarning {
  std::string title, body;  // the body holds the cat's name as markup-safe text
};
// The warning for the first of the cats with a stat of 10 or less (hunger, happiness, energy).
std::optional<CatWarning> first_cat_warning(const std::vector<purrnest_store::PurrnestCat>& cats);

core::Result<purrnest_store::PurrnestCat> apply_decay(const PlayWithCatInput& input);
core::Result<purrnest_store::PurrnestCat> revive_cat(const ReviveCatInput& input);
core::Result<std::vector<GrowthEvent>> check_growth_events();
// Never fails: database failures end it quietly.
core::Status check_cat_notifications();

}  // namespace purrnest
