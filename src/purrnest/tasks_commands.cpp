/*
 * Keeps the day's tasks and the week's challenge as rows that are created when first needed.
 * Showing the daily list draws five templates from the date and stores them under it, and later
 * progress and claims work on those rows. The weekly commands all go through week_start, which
 * makes sure the current week has its row. A claim reads the row, refuses early if it can, then
 * marks it and adds the points in one transaction; side effects such as the diary entry follow
 * after that.
 */
#include "purrnest/tasks_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "purrnest/care_common.hpp"
#include "purrnest/economy.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest {

// The quoted names are the keys a caller reads in the reply, so renaming one changes the interface
// even if the field keeps its name.
ZV_RECORD(DailyTaskView,
          req("task_id", &Self::task_id),
          req("task_name", &Self::task_name),
          req("task_desc", &Self::task_desc),
          req("target", &Self::target),
          req("progress", &Self::progress),
          req("reward_points", &Self::reward_points),
          req("claimed", &Self::claimed),
          req("completed", &Self::completed))
ZV_RECORD(WeeklyChallengeView,
          req("challenge_id", &Self::challenge_id),
          req("name", &Self::name),
          req("description", &Self::description),
          req("target", &Self::target),
          req("reward_points", &Self::reward_points),
          req("progress", &Self::progress),
          req("claimed", &Self::claimed),
          req("week_key", &Self::week_key))

const std::array<DailyTaskTemplate, 12> kDailyTaskTemplates{{
    {"daily_signin", "每日签到", "完成每日签到", 1, 10},
    {"feed_cat_1", "喂猫一次", "给猫咪喂食一次", 1, 8},
    {"feed_cat_3", "喂猫三次", "给猫咪喂食三次", 3, 20},
    {"play_cat_1", "陪猫玩耍", "和猫咪玩耍一次", 1, 8},
    {"play_cat_3", "多多玩耍", "和猫咪玩耍三次", 3, 20},
    {"chat_msg_5", "聊天达人", "发送5条聊天消息", 5, 15},
    {"chat_msg_15", "话唠模式", "发送15条聊天消息", 15, 35},
    {"use_item_1", "使用道具", "使用一个道具", 1, 8},
    {"buy_item_1", "购物一次", "在商店购买一件物品", 1, 10},
    {"gacha_1", "试试手气", "进行一次抽卡", 1, 15},
    {"water_3", "辛勤浇水", "给农田浇水3次", 3, 12},
    {"harvest_1", "田间收获", "收获一次农作物", 1, 10},
}};

// Hashes the date into a seed, shuffles the template indexes with it and keeps the first five.
// Nothing but the text goes in, so the same date gives the same tasks. The result indexes
// kDailyTaskTemplates, so reordering that table changes which tasks a date gets.
std::array<std::size_t, 5> draw_daily_tasks(std::string_view date_text) {
  std::uint32_t seed = 0;
  // Unsigned arithmetic wraps on overflow, which is well defined. For the text "20" the bytes 50
  // and 48 give 50 * 31 + 48 = 1598.
  for (unsigned char b : date_text) seed = seed * 31u + b;
  std::array<std::size_t, 12> order{};
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Walks down from the last position, swapping it with one at or before it. Swaps keep the array
  // a permutation of 0 to 11, so no task can be drawn twice.
  for (std::uint32_t j = 12; j >= 2; --j) {
    // The product must stay 32 bits wide: the wrap is what makes k differ from 0. With seed
    // 2147483648 and j = 3 the product wraps to 2147483648, whose remainder by 3 is 2; in 64 bits
    // it would be 0 for any seed, and the draws would change.
    const std::uint32_t k = (seed * j) % j;
    std::swap(order[j - 1], order[k]);
  }
  return {order[0], order[1], order[2], order[3], order[4]};
}

namespace {


struct WeekStart {
  std::string week;
  // Held by pointer, not copied, so it relies on pick_weekly_challenge returning a reference that
  // outlives the call.
  const ps::WeeklyChallengeDef* def;
  ps::WeeklyState state;
};

// Picks the challenge from the week key and has its row ensured before handing back the state, so
// callers can add progress or claim without checking that the row exists.
core::Result<WeekStart> week_start(ps::Conn& c) {
  std::string week = ps::current_week_key(c.env);
  const auto& def = ps::pick_weekly_challenge(week);
  ZV_TRY(state, ps::ensure_weekly_challenge(c, week, def.challenge_id));
  // The key is moved out here, after its last use in picking and ensuring.
  return WeekStart{std::move(week), &def, *state};
}

}  // namespace

core::Result<std::vector<DailyTaskView>> purrnest_get_daily_tasks() {
  return with_game([](ps::Conn& c) -> core::Result<std::vector<DailyTaskView>> {
    // Read once, so that the lookup, the draw and the inserts agree even if midnight passes
    // meanwhile.
    const std::string today = c.env.utc_date();
    ZV_TRY(rows, ps::list_daily_tasks(c, today));
    // Rows already stored for the date are shown as they are; the draw runs just for a date that
    // has none.
    if (rows->empty()) {
      for (std::size_t i : draw_daily_tasks(today)) {
        const auto& t = kDailyTaskTemplates[i];
        // OR IGNORE passes over a row that would break a uniqueness constraint instead of failing.
        // Progress and claimed start at 0.
        if (auto st = ps::run(c.db,
                              "INSERT OR IGNORE INTO purrnest_daily_tasks (task_date, task_id, task_name, task_desc, "
                              "target, progress, reward_points, claimed) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, 0)",
                              today, t.task_id, t.task_name, t.task_desc, t.target, t.reward_points);
            !st) {
          return ps::db_fail("插入任务", st.error());
        }
      }
      // Read back from the table, so a first call returns the same stored form as later ones.
      ZV_TRY(drawn, ps::list_daily_tasks(c, today));
      *rows = std::move(*drawn);
    }
    std::vector<DailyTaskView> out;
    // The completed flag is worked out here from progress and target; it is not a stored column.
    for (const auto& t : *rows)
      out.push_back({t.task_id, t.task_name, t.task_desc, t.target, t.progress, t.reward_points, t.claimed,
                     t.progress >= t.target});
    return out;
  });
}

core::Status purrnest_update_daily_task(const UpdateDailyTaskInput& input) {
  // Only the ids of the task list: a known task that is not among today's changes no row.
  if (std::ranges::none_of(kDailyTaskTemplates, [&](const DailyTaskTemplate& t) { return t.task_id == input.task_id; }))
    return core::fail(fmt::format("未知任务: {}", input.task_id));
  return with_game([&](ps::Conn& c) { return ps::add_daily_task_progress(c, c.env.utc_date(), input.task_id, input.amount); });
}

// Checks the task as read, then claims it in a transaction. The early checks give a clear refusal,
// but the conditional update is what decides between two claims that both read the row as
// unclaimed.
core::Result<ps::PurrnestProfile> purrnest_claim_daily_task(const ClaimDailyTaskInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestProfile> {
    const std::string today = c.env.utc_date();
    std::int64_t progress = 0, target = 0, claimed = 0, reward = 0;
    {
      // The block ends the statement's life before the transaction begins; the values needed later
      // are copied out of it.
      auto st = ps::prepare_bound(c.db,
                                  "SELECT progress, target, claimed, reward_points FROM purrnest_daily_tasks WHERE "
                                  "task_date = ?1 AND task_id = ?2",
                                  today, input.task_id);
      if (!st) return ps::db_fail("查询任务", st.error());
      auto row = st->step();
      if (!row) return ps::db_fail("查询任务", row.error());
      // A task that is not among today's rows ends here, as a failed query, even if its template
      // exists.
      if (!*row) return ps::db_fail("查询任务", ps::no_rows_error());
      progress = st->column_int64(0);
      target = st->column_int64(1);
      claimed = st->column_int64(2);
      reward = st->column_int64(3);
    }
    if (claimed != 0) return core::fail("任务奖励已领取");
    // Reaching the target is enough: 3 of 3 passes, 2 of 3 does not.
    if (progress < target) return core::fail("任务未完成");
    auto profile = in_transaction(c, [&]() -> core::Result<ps::PurrnestProfile> {
      // Marking comes before paying, so a claim that lost the race leaves with the "already
      // claimed" message and adds no points.
      ZV_CHECK(mark_claimed(c,
                            "UPDATE purrnest_daily_tasks SET claimed = 1 WHERE task_date = ?1 AND task_id = ?2 AND "
                            "claimed = 0",
                            "领取奖励", "任务奖励已领取", today, input.task_id));
      return ps::add_points(c, reward, fmt::format("daily_task_{}", input.task_id));
    });
    if (!profile) return profile;
    // Runs after the transaction has succeeded, so a refused claim does not advance the weekly
    // challenge. The 64-bit reward is narrowed to the 32-bit amount taken here.
    ps::advance_weekly_challenge(c, "earn_points", clamp_i32(reward));
    return profile;
  });
}

// For the desktop challenge, showing it also updates it: the number of active cats is taken as
// progress when it is higher than what is stored.
core::Result<WeeklyChallengeView> purrnest_get_weekly_challenge() {
  return with_game([](ps::Conn& c) -> core::Result<WeeklyChallengeView> {
    ZV_TRY(w, week_start(c));
    std::int32_t progress = w->state.progress;
    if (w->def->challenge_id == "desktop_3") {
      auto active = ps::list_active_cats(c);
      // An unreadable list counts as no cats, which leaves the stored progress as it is.
      const auto n = active ? static_cast<std::int32_t>(active->size()) : 0;
      // Progress is raised, never lowered, and by the difference alone: with 1 stored and 4 active
      // cats, 3 are added and 4 is shown. Taking cats off the desktop later does not undo it.
      if (n > progress) {
        (void)ps::add_weekly_challenge_progress(c, w->week, n - progress);
        progress = n;
      }
    }
    return WeeklyChallengeView{std::string(w->def->challenge_id), std::string(w->def->name),
                               std::string(w->def->description), w->def->target, w->def->reward_points,
                               progress, w->state.claimed, w->week};
  });
}

core::Status purrnest_update_weekly_challenge(const UpdateWeeklyChallengeInput& input) {
  // Refused before the database is touched; zero is let through.
  if (input.amount < 0) return core::fail("进度不能为负数");
  return with_game([&](ps::Conn& c) -> core::Status {
    ZV_TRY(w, week_start(c));
    return ps::add_weekly_challenge_progress(c, w->week, input.amount);
  });
}

// Judges by the stored progress and does not count the desktop cats itself, unlike
// purrnest_get_weekly_challenge.
core::Result<ps::PurrnestProfile> purrnest_claim_weekly_challenge() {
  return with_game([](ps::Conn& c) -> core::Result<ps::PurrnestProfile> {
    ZV_TRY(w, week_start(c));
    if (w->state.claimed) return core::fail("本周挑战奖励已领取");
    if (w->state.progress < w->def->target)
      return core::fail(fmt::format("挑战未完成 ({}/{})", w->state.progress, w->def->target));
    auto profile = in_transaction(c, [&]() -> core::Result<ps::PurrnestProfile> {
      ZV_CHECK(mark_claimed(c, "UPDATE purrnest_weekly_challenge SET claimed = 1 WHERE week_key = ?1 AND claimed = 0",
                            "领取周挑战", "本周挑战奖励已领取", w->week));
      return ps::add_points(c, w->def->reward_points, fmt::format("weekly_challenge_{}", w->def->challenge_id));
    });
    // From here the reward is paid. The diary entry is an extra whose failure is ignored, so it
    // cannot turn a paid claim into an error.
    if (!profile) return profile;
    (void)ps::append_diary_entry(c, std::nullopt, std::nullopt, "weekly_challenge",
                                 fmt::format("完成了本周挑战「{}」, 获得{}积分!", w->def->name, w->def->reward_points));
    return profile;
  });
}

}  // namespace purrnest
