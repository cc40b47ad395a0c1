#pragma once
// Daily task rows, the weekly challenge of an ISO week, the per-week and per-pair hash, and the two
// counts taken from the work root.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest_store {

// SipHash-1-3 under the all-zero key over the texts, each followed by one 0xFF byte.
std::uint64_t siphash13_texts(std::initializer_list<std::string_view> texts);

// "%Y-%m-%d" of the UTC date, and the ISO 8601 week of the UTC date ("2026-W07").
std::string today_text(core::TimePoint t);
std::string week_key_of(core::TimePoint t);
inline std::string current_week_key(const GameEnv& env) { return week_key_of(env.now()); }

struct DailyTask {
  std::string task_id;
  std::string task_name;
  std::string task_desc;
  std::int32_t target = 1;
  std::int32_t progress = 0;
  std::int32_t reward_points = 0;
  bool claimed = false;
};
core::Result<std::vector<DailyTask>> list_daily_tasks(Conn& c, std::string_view date);
// progress stays within 0..target, whatever the amount's sign.
core::Status add_daily_task_progress(Conn& c, std::string_view date, std::string_view task_id, std::int32_t amount);

struct WeeklyChallengeDef {
  std::string_view challenge_id;
  std::string_view name;
  std::string_view description;
  std::int32_t target;
  std::int32_t reward_points;
};
extern const std::array<WeeklyChallengeDef, 11> kWeeklyChallenges;
const WeeklyChallengeDef& pick_weekly_challenge(std::string_view week_key);

struct WeeklyState {
  std::int32_t progress = 0;
  bool claimed = false;
};
core::Result<WeeklyState> ensure_weekly_challenge(Conn& c, std::string_view week_key, std::string_view challenge_id);
// progress never goes below 0; no upper bound.
core::Status add_weekly_challenge_progress(Conn& c, std::string_view week_key, std::int32_t amount);
// Reports an action of the player to this week's challenge; never fails.
void advance_weekly_challenge(Conn& c, std::string_view action, std::int32_t amount);

// Entries of the sessions folder (0 when it cannot be listed).
std::uint32_t count_app_sessions(const GameEnv& env);
// Whole days since the work root was made, the day of making being 1; 0 without a work root.
// The birth time comes from statx; where the file system keeps none, from the first-run time
// written once to work/.purrnest_created.
std::uint32_t days_since_workdir_created(const GameEnv& env);
// Its parts: the folder's birth time (none where the file system keeps none); the first-run time
// of the work root, written to .purrnest_created (0600) on the first call and read after that;
// whole days from one time to another, the first day being 1 (also for a time in the future).
std::optional<core::TimePoint> folder_birth_time(const std::filesystem::path& dir);
std::optional<core::TimePoint> first_run_time(const GameEnv& env, const std::filesystem::path& dir);
std::uint32_t days_since(core::TimePoint created, core::TimePoint now);

}  // namespace purrnest_store
