/*
 * Ages a cat by the whole hours since its last interaction and deals with the consequences.
 * decay_step computes the new stats without writing, check_cat_death stores them or the death, and
 * run_elapsed_time adds the illness rolls for the same hours. The decay command and the
 * notification check both run this under the game lock, collect the ids of cats that died, and
 * close their windows after releasing it. Storing the stats restarts the hour count, so repeated
 * calls do not charge the same time twice. Revival and growth events work on the stored rows
 * independently of this path.
 */
#include "purrnest/decay.hpp"
#include "purrnest/windows.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "core/markup.hpp"
#include "core/time.hpp"
#include "purrnest/care_common.hpp"
#include "purrnest/illness.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"

namespace purrnest {

namespace ps = purrnest_store;

// The reply lists the keys in this order and a test compares its whole text, so moving a line
// changes the result.
ZV_RECORD(GrowthEvent,
          req("cat_id", &Self::cat_id),
          req("cat_name", &Self::cat_name),
          req("old_stage", &Self::old_stage),
          req("new_stage", &Self::new_stage),
          req("new_stage_name", &Self::new_stage_name))

namespace {

std::int64_t seconds_since(const ps::GameEnv& env, core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(env.now() - t).count();
}

// Empty for a missing as well as an unreadable time, so a caller handles both as no time known and
// does not fail.
std::optional<std::int64_t> seconds_since(const ps::GameEnv& env, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return seconds_since(env, *t);
}

double severity_weight(std::string_view id) {
  // Indexed by severity. Values above 3 use the last weight, and an unknown id weighs as little as
  // severity 0.
  static constexpr double w[4] = {0.5, 1.0, 2.0, 3.0};
  const IllnessInfo* i = find_illness(id);
  return i ? w[std::min<int>(i->severity, 3)] : 0.5;
}

// Illness is the fallback for whatever is not named here. Old age has its own diary text and does
// not pass through this function.
std::string_view cause_word(std::string_view cause) {
  if (cause == "starvation") return "饥饿";
  if (cause == "depression") return "抑郁";
  return "疾病";
}

// Ends an update with a death. The row is read again after marking, so the caller gets the stored
// death fields and not the cat as it was before. A diary entry that cannot be written does not
// keep the death from being reported.
core::Result<ElapsedUpdate> die(ps::Conn& c, const ps::PurrnestCat& cat, std::string_view cause, std::int64_t hours,
                                const std::string& diary) {
  ZV_CHECK(ps::mark_cat_dead(c, cat.id, cause));
  (void)ps::append_diary_entry(c, cat.id, cat.name, "death", diary);
  ZV_TRY(dead, ps::load_cat(c, cat.id));
  return ElapsedUpdate{*dead, hours, true};
}

}  // namespace

core::Result<DecayStep> decay_step(const ps::GameEnv& env, const ps::PurrnestCat& cat) {
  auto last = core::parse_rfc3339(cat.last_interaction);
  if (!last) return core::fail("解析时间失败");
  DecayStep d;
  d.hunger = cat.hunger;
  d.happiness = cat.happiness;
  d.energy = cat.energy;
  d.affection = cat.affection;
  // Seconds are cut to whole minutes first, so 59 minutes 59 seconds give 0.98 hours and change
  // nothing. Below, 50 hours count as 48, which bounds the loss after a long absence.
  const double hours = static_cast<double>(seconds_since(env, *last) / 60) / 60.0;
  if (hours < 1.0) return d;
  d.hours = static_cast<std::int64_t>(std::min(hours, 48.0));

  static constexpr double stage_factor[5] = {1.5, 1.25, 1.0, 0.85, 0.8};
  const double g = cat.personality == "lazy" ? 0.7 : 1.0;
  // The clamp keeps the index inside the table. Young cats decay faster: before personality and
  // illness, 2 hours cost 6 hunger at stage 0 and 4 at stage 2.
  const double s = stage_factor[std::clamp(ps::cat_growth_stage(env, cat.obtained_at), 0, 4)];
  double fh = 1.0, fp = 1.0, fe = 1.0;
  const auto illnesses = ps::parse_illness_list(cat.illness);
  bool severe = false;
  for (std::size_t i = 0; i < illnesses.size(); ++i) {
    const IllnessInfo* info = find_illness(illnesses[i]);
    if (!info) continue;
    // Illnesses add up and do not multiply: the first in the list counts in full, later ones by
    // half, so factors 1.5 and 1.2 give 1 + 0.5 + 0.1 = 1.6. An unknown id is passed over but
    // keeps its place, so the one after it still counts half.
    const double w = i == 0 ? 1.0 : 0.5;
    fh += (info->hunger_factor - 1.0) * w;
    fp += (info->happiness_factor - 1.0) * w;
    fe += (info->energy_factor - 1.0) * w;
    severe = severe || info->severity >= 2;
  }
  // Rounded once and then split by integer division. For a lazy cat at stage 2 after 10 hours k is
  // 0.7 * 2 * 10 = 14; if healthy, it loses 14 hunger, 7 happiness and 14 / 3 = 4 energy.
  const std::int64_t k = ps::round_i64(g * 2.0 * static_cast<double>(d.hours) * s);
  d.hunger = static_cast<std::int32_t>(cat.hunger - ps::round_i64(static_cast<double>(k) * fh));
  d.happiness = static_cast<std::int32_t>(cat.happiness - ps::round_i64(static_cast<double>(k / 2) * fp));
  d.energy = static_cast<std::int32_t>(cat.energy - ps::round_i64(static_cast<double>(k / 3) * fe));

  // A long illness costs affection; prevention records are no illness and cost nothing.
  bool long_illness = false;
  for (const auto& [id, time] : ps::parse_illness_times(cat.illness_since)) {
    if (std::ranges::find(illnesses, id) == illnesses.end()) continue;
    auto t = core::parse_rfc3339(time);
    if (!t) continue;
    const std::int64_t secs = seconds_since(env, *t);
    if (secs >= 86400) {
      // The loss follows how long the illness has lasted, not the hours counted. At weight 0.5, 36
      // hours give (36 - 24) / 6 * 0.5 = 1 and 204 hours give 15, the cap for one illness. 30
      // hours give 0.5, which the cast drops.
      const double loss = std::min(static_cast<double>(secs / 3600 - 24) / 6.0 * severity_weight(id), 15.0);
      d.affection = std::max(d.affection - static_cast<std::int32_t>(loss), 0);
    }
    const IllnessInfo* info = find_illness(id);
    // A duration of 0 means that lasting long does not make this illness a danger; its severity
    // still can.
    if (info && info->duration_days > 0 && secs / 86400 >= info->duration_days) long_illness = true;
  }
  d.in_danger = severe || long_illness || d.hunger <= 0 || d.happiness <= 0;
  // Set even for a cat that is not in danger, so it means something only together with in_danger.
  // Hunger is tested first: a cat at zero in both dies of starvation.
  d.death_cause = d.hunger <= 0 ? "starvation" : d.happiness <= 0 ? "depression" : "illness";
  return d;
}

core::Result<ElapsedUpdate> check_cat_death(ps::Conn& c, std::string_view cat_id) {
  // One row by id, not the whole list: the update runs for every desktop cat on every check.
  auto row = ps::read_cat_row(c, cat_id);
  if (!row && row.error().is_no_rows()) return core::fail("未找到猫咪");
  if (!row) return ps::db_fail("查询猫咪", row.error());
  const ps::PurrnestCat& cat = *row;
  if (cat.is_dead) return ElapsedUpdate{cat, 0, false};
  ZV_TRY(d, decay_step(c.env, cat));
  // Returns before any write, so last_interaction stays put and short gaps between calls add up to
  // an hour.
  if (d->hours == 0) return ElapsedUpdate{cat, 0, false};

  if (d->in_danger) {
    // The first update in danger just notes the time; death needs a later one, at least
    // kDangerSeconds after it. An unreadable time neither kills the cat nor restarts the count.
    if (!cat.danger_since) {
      (void)ps::set_cat_danger_since(c, cat.id, c.env.now_text());
    } else if (auto since = seconds_since(c.env, cat.danger_since); since && *since >= kDangerSeconds) {
      return die(c, cat, d->death_cause, d->hours,
                 fmt::format("{} 因{}离开了这个世界...", cat.name, cause_word(d->death_cause)));
    }
  } else if (cat.danger_since) {
    (void)ps::set_cat_danger_since(c, cat.id, std::nullopt);
  }
  if (ps::cat_growth_stage(c.env, cat.obtained_at) == 4) {
    auto age = seconds_since(c.env, std::optional<std::string>(cat.obtained_at));
    // The age is tested before the draw, so a younger cat uses up no random number. The chance is
    // taken once per counting update, whether that covers 1 hour or 48.
    if (age && *age >= kOldAgeSeconds && c.env.rng().unit() < kOldAgeChance)
      return die(c, cat, "old_age", d->hours, fmt::format("{} 安详地度过了漫长的一生，寿终正寝...", cat.name));
  }
  // Written whenever an hour was counted, even when the stats sit at their floors, so the next
  // update counts from now and no hour is rolled for twice.
  ZV_TRY(updated, ps::update_cat_stats(c, cat.id, d->hunger, d->happiness, d->energy, d->affection));
  return ElapsedUpdate{*updated, d->hours, false};
}

core::Result<ElapsedUpdate> run_elapsed_time(ps::Conn& c, std::string_view cat_id) {
  ZV_TRY(update, check_cat_death(c, cat_id));
  if (update->cat.is_dead || update->hours == 0) return update;
  evolve_illnesses(c, update->cat, update->hours);
  if (auto onset = roll_stat_onset(c.env, update->cat, update->hours))
    ps::start_illness(c, update->cat, *onset, illness_text(*onset));
  // Read again because the illness steps above may have changed the stored row. A cat with no
  // illness has nothing to spread and stops here.
  ZV_TRY(cat, ps::load_cat(c, update->cat.id));
  update->cat = *cat;
  if (cat->is_dead || ps::count_cat_illnesses(*cat) == 0) return update;
  // Only desktop cats catch anything here, so the desktop list is the whole of the candidates.
  ZV_TRY(active, ps::list_active_cats(c));
  spread_illness_among_active_cats(c, *cat, *active, update->hours);
  return update;
}

void close_cat_windows(const ps::GameEnv& env, const std::vector<std::string>& cat_ids) {
  if (!env.windows) return;
  for (const auto& id : cat_ids) {
    const std::string label = cat_window_label(id);
    if (env.windows->has_window(label)) (void)env.windows->close_window(label);
  }
}

std::optional<CatWarning> first_cat_warning(const std::vector<ps::PurrnestCat>& cats) {
  // List order wins over urgency: a tired first cat is reported before a starving second one.
  // Within one cat, hunger goes before happiness and happiness before energy.
  for (const auto& cat : cats) {
    const std::string name = core::markup_escape(cat.name);
    if (cat.hunger <= 10) return CatWarning{"🐱 猫咪饿了!", fmt::format("{} 快要饿坏了，快来喂食吧!", name)};
    if (cat.happiness <= 10)
      return CatWarning{"😿 猫咪不开心", fmt::format("{} 看起来很不开心，去陪陪它吧!", name)};
    if (cat.energy <= 10) return CatWarning{"😴 猫咪很累了", fmt::format("{} 精力不足了，让它休息一下吧!", name)};
  }
  return std::nullopt;
}

// ---- commands ------------------------------------------------------------------------------------

core::Result<ps::PurrnestCat> apply_decay(const PlayWithCatInput& input) {
  std::vector<std::string> died;
  auto result = with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestCat> {
    ZV_TRY(update, run_elapsed_time(c, input.cat_id));
    // Noted under the lock but used after with_game has returned, because windows are closed
    // without the game mutex held.
    if (update->died) died.push_back(update->cat.id);
    return update->cat;
  });
  close_cat_windows(ps::purrnest_db().env(), died);
  return result;
}

core::Result<ps::PurrnestCat> revive_cat(const ReviveCatInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestCat> {
    ZV_TRY(cats, ps::list_all_cats(c));
    const ps::PurrnestCat* cat = find_cat(*cats, input.cat_id);
    if (!cat) return core::fail("未找到猫咪");
    if (!cat->is_dead) return core::fail("这只猫咪还活着，不需要复活");
    const bool full = input.item_id == "time_hourglass";
    if (!full && input.item_id != "revival_elixir") return core::fail("无效的复活道具");
    const std::string_view item_name = full ? "时光沙漏" : "九命灵药";
    // The cat, its death and the item id are checked before anything is taken, so those refusals
    // cost no item.
    ZV_TRY(taken, ps::consume_inventory_item(c, input.item_id));
    if (!*taken) return core::fail(fmt::format("没有 {} 了", item_name));
    ZV_TRY(revived, ps::revive_cat_row(c, cat->id, full));
    (void)ps::append_diary_entry(
        c, revived->id, revived->name, "revive",
        full ? fmt::format("{} 被时光沙漏完美复活了！仿佛一切都没有发生过", revived->name)
             : fmt::format("{} 被九命灵药复活了！虽然失去了一些记忆，但活着就好", revived->name));
    return *revived;
  });
}

core::Result<std::vector<GrowthEvent>> check_growth_events() {
  return with_game([](ps::Conn& c) -> core::Result<std::vector<GrowthEvent>> {
    ZV_TRY(cats, ps::list_all_cats(c));
    std::vector<GrowthEvent> events;
    for (const auto& cat : *cats) {
      const int stage = ps::cat_growth_stage(c.env, cat.obtained_at);
      ZV_TRY(stored, ps::load_last_growth_stage(c, cat.id));
      // An empty stored stage differs from every number, so a first check goes on to save the
      // stage but makes no diary entry and no event. A cat that went from stage 0 to 2 between
      // checks yields one event.
      if (*stored == stage) continue;
      const std::string name(ps::growth_stage_name(stage));
      if (*stored) (void)ps::append_diary_entry(c, cat.id, cat.name, "growth_stage",
                                                fmt::format("{} 成长为了「{}」阶段！", cat.name, name));
      ZV_CHECK(ps::save_growth_stage(c, cat.id, stage));
      if (*stored) events.push_back({cat.id, cat.name, **stored, stage, name});
    }
    return events;
  });
}

core::Status check_cat_notifications() {
  std::vector<std::string> died;
  std::optional<CatWarning> warning;
  {
    // The block limits the lock: held must be gone before the windows are closed and the notifier
    // is called.
    auto held = ps::purrnest_db().hold();
    if (!held) return core::ok();
    ps::Conn& c = held->conn();
    auto active = ps::list_active_cats(c);
    if (!active) return core::ok();
    for (const auto& cat : *active) {
      // A failed update leaves that cat out and goes on with the others.
      auto update = run_elapsed_time(c, cat.id);
      if (update && update->died) died.push_back(cat.id);
    }
    // Listed again so that the warning sees the decayed stats and passes over cats that died in
    // the loop above.
    auto still = ps::list_active_cats(c);
    if (still) warning = first_cat_warning(*still);
  }
  const ps::GameEnv env = ps::purrnest_db().env();
  close_cat_windows(env, died);
  if (warning && env.notifier) env.notifier->notify(warning->title, warning->body);
  return core::ok();
}

}  // namespace purrnest
