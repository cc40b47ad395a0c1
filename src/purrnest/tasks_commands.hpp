#pragma once
// The day's five tasks drawn from the date, and the week's challenge: showing, advancing and
// claiming them. A claim marks its row only while it is unclaimed, so it pays once.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/ledger.hpp"

namespace purrnest {

struct DailyTaskTemplate {
  std::string_view task_id, task_name, task_desc;
  std::int32_t target, reward_points;
};
extern const std::array<DailyTaskTemplate, 12> kDailyTaskTemplates;

// The indexes of the five tasks of a date text, in order.
std::array<std::size_t, 5> draw_daily_tasks(std::string_view date_text);

struct DailyTaskView {
  std::string task_id, task_name, task_desc;
  std::int32_t target = 0, progress = 0, reward_points = 0;
  bool claimed = false, completed = false;
  static const core::RecordDesc& record();
};
struct WeeklyChallengeView {
  std::string challenge_id, name, description;
  std::int32_t target = 0;
  std::int64_t reward_points = 0;
  std::int32_t progress = 0;
  bool claimed = false;
  std::string week_key;
  static const core::RecordDesc& record();
};

core::Result<std::vector<DailyTaskView>> purrnest_get_daily_tasks();
core::Status purrnest_update_daily_task(const UpdateDailyTaskInput& input);
core::Result<purrnest_store::PurrnestProfile> purrnest_claim_daily_task(const ClaimDailyTaskInput& input);

core::Result<WeeklyChallengeView> purrnest_get_weekly_challenge();
core::Status purrnest_update_weekly_challenge(const UpdateWeeklyChallengeInput& input);
core::Result<purrnest_store::PurrnestProfile> purrnest_claim_weekly_challenge();

}  // namespace purrnest
