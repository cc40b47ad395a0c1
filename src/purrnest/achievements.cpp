/*
 * Measures a fixed table of goals against the game's database and pays out points for them, and
 * grants special cats for counts taken from the main application. Listing and claiming an
 * achievement both go through evaluate_achievements, so a claim is judged by freshly read numbers,
 * not by what a caller was shown earlier. The special cats take another path: app_counts runs
 * first, then with_game supplies the connection for the ownership check and the writes. A row in
 * purrnest_achievements marks points as paid, while for a special cat owning its species is the
 * mark.
 */
#include "purrnest/achievements.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "memory/store.hpp"
#include "purrnest/economy.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest {

using ps::Rarity;

// The quoted strings are the keys callers read in the answer (the tests look up "progress" and
// "completed"), so changing one changes the command's output, while a member can be renamed here
// alone.
ZV_RECORD(AchievementStatus,
          req("id", &Self::id),
          req("name", &Self::name),
          req("description", &Self::description),
          req("reward_points", &Self::reward_points),
          req("progress", &Self::progress),
          req("target", &Self::target),
          req("claimed", &Self::claimed),
          req("completed", &Self::completed),
          req("category", &Self::category))
ZV_RECORD(AchievementCatView,
          req("species_id", &Self::species_id),
          req("species_name", &Self::species_name),
          req("rarity", &Self::rarity),
          req("description", &Self::description),
          req("achievement_key", &Self::achievement_key),
          req("achievement_name", &Self::achievement_name),
          req("achievement_desc", &Self::achievement_desc),
          req("progress", &Self::progress),
          req("target", &Self::target),
          req("unlocked", &Self::unlocked),
          req("owned", &Self::owned))

const std::array<AchievementDef, 22> kAchievements{{
    {"first_cat", "初次相遇", "获得第一只猫咪", "入门", Measure::Cats, 1, 10},
    {"collect_3", "小小收藏家", "收集3个不同品种", "收集", Measure::Species, 3, 30},
    {"collect_6", "收藏达人", "收集6个不同品种", "收集", Measure::Species, 6, 80},
    {"collect_12", "猫咪百科", "收集12个不同品种", "收集", Measure::Species, 12, 200},
    {"collect_all", "全图鉴大师", "收集全部24个品种", "收集", Measure::Species, 24, 1000},
    {"cats_5", "猫咪乐园", "拥有5只猫咪", "收集", Measure::Cats, 5, 50},
    {"cats_10", "猫咪大家族", "拥有10只猫咪", "收集", Measure::Cats, 10, 100},
    {"cats_20", "猫咪军团", "拥有20只猫咪", "收集", Measure::Cats, 20, 200},
    {"affection_100", "初步信任", "任意猫咪亲密度达到100", "养成", Measure::Affection, 100, 30},
    {"affection_300", "亲密伙伴", "任意猫咪亲密度达到300", "养成", Measure::Affection, 300, 80},
    {"affection_500", "挚友", "任意猫咪亲密度达到500", "养成", Measure::Affection, 500, 200},
    {"affection_1000", "永恒之绊", "任意猫咪亲密度达到1000", "养成", Measure::Affection, 1000, 500},
    {"signin_7", "周周相伴", "连续签到7天", "签到", Measure::Streak, 7, 50},
    {"signin_14", "半月之约", "连续签到14天", "签到", Measure::Streak, 14, 100},
    {"signin_30", "月度之星", "连续签到30天", "签到", Measure::Streak, 30, 300},
    {"points_500", "小富翁", "累计获得500积分", "经济", Measure::Earned, 500, 20},
    {"points_2000", "大富翁", "累计获得2000积分", "经济", Measure::Earned, 2000, 100},
    {"points_10000", "积分之王", "累计获得10000积分", "经济", Measure::Earned, 10000, 500},
    {"first_harvest", "初次丰收", "收获第一次农作物", "农场", Measure::Harvests, 1, 20},
    {"harvest_50", "农场能手", "累计收获50次农作物", "农场", Measure::Harvests, 50, 60},
    {"all_crops", "作物图鉴", "种植过全部8种作物", "农场", Measure::CropsPlanted, 8, 80},
    {"building_max", "建筑大师", "将任一建筑升到满级", "农场", Measure::BuildingLevel, 3, 50},
}};

// The first number of a row indexes the array from app_counts with no bounds check, so it has to
// stay within 0 to 2. The array size is fixed too: dropping a row without lowering the 6 leaves a
// zeroed row at the end, whose target of 0 counts as reached.
const std::array<AchievementCatDef, 6> kAchievementCats{{
    {0, 10, "coder_cat", "代码猫", "戴着程序员眼镜的猫咪，完成10个任务后加入", Rarity::Rare, "app_sessions_10", "初出茅庐",
     "在主应用中完成10个任务"},
    {0, 50, "hacker_cat", "黑客猫", "身披黑色斗篷的神秘猫咪，完成50个任务后现身", Rarity::Epic, "app_sessions_50",
     "得心应手", "在主应用中完成50个任务"},
    {0, 200, "sage_cat", "贤者猫", "头戴智慧之冠的古猫贤者，完成200个任务后降临", Rarity::Legendary, "app_sessions_200",
     "百战百胜", "在主应用中完成200个任务"},
    {1, 20, "memory_cat", "记忆猫", "能记住一切的猫咪，创建20条记忆后出现", Rarity::Rare, "app_memory_20", "记忆大师",
     "在主应用中创建20条结构化记忆"},
    {2, 7, "loyal_cat", "忠诚猫", "不离不弃的忠实伙伴，连续使用7天后现身", Rarity::Epic, "app_days_7", "一周之约",
     "累计使用主应用7天"},
    {2, 30, "eternal_cat", "永恒猫", "超越时空的猫咪，连续使用30天后降临", Rarity::Mythic, "app_days_30", "月之守护",
     "累计使用主应用30天"},
}};

std::int64_t Measures::of(Measure m) const {
  switch (m) {
    case Measure::Cats: return cats;
    case Measure::Species: return species;
    case Measure::Affection: return affection;
    case Measure::Streak: return streak;
    case Measure::Earned: return earned;
    case Measure::Harvests: return harvests;
    case Measure::CropsPlanted: return crops;
    case Measure::BuildingLevel: return building;
  }
  // Reached only by a value the switch does not name. An enumerator added without a case would
  // read as 0, so its achievements could not be completed.
  return 0;
}

std::vector<AchievementStatus> achievement_statuses(const Measures& m, const std::vector<std::string>& claimed) {
  std::vector<AchievementStatus> out;
  for (const auto& a : kAchievements) {
    // The clamp bounds the value before the narrowing: a negative measure reads as 0 and a large
    // one stops at the target, so the result fits 32 bits. Capping does not disturb the completion
    // test below: 30 cats against a target of 20 gives 20, complete, and 499 points against 500
    // stays 499, incomplete.
    const auto progress = static_cast<std::int32_t>(std::clamp<std::int64_t>(m.of(a.measure), 0, a.target));
    // The claimed flag comes from the stored ids and the completed flag from today's measures, so
    // an achievement can be claimed yet no longer completed, for instance after a sign-in streak
    // has fallen back.
    out.push_back({std::string(a.id), std::string(a.name), std::string(a.description), a.reward, progress, a.target,
                   std::find(claimed.begin(), claimed.end(), a.id) != claimed.end(), progress >= a.target,
                   std::string(a.category)});
  }
  return out;
}

namespace {

// The main application's memory entries, all of them (0 when they cannot be counted).
std::uint64_t count_memories() {
  auto n = memory::count_memory_entries(true, std::nullopt);
  // A negative count has to become 0 before the cast, which would otherwise wrap it to a huge
  // unsigned number and meet the target.
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// A statistic that reads as 0 whatever went wrong.
std::int64_t stat_or_zero(ps::Conn& c, std::string_view sql) {
  auto v = ps::query_int(c.db, sql);
  // Pins totals to the 32-bit range, so 3000000000 reads as 2147483647. Negative values pass
  // through here and are raised to 0 in achievement_statuses.
  return v ? std::clamp<std::int64_t>(*v, INT32_MIN, INT32_MAX) : 0;
}

// Gathers all eight measures and the claimed ids over one connection, then leaves the judging to
// achievement_statuses. The farm figures go through stat_or_zero, so trouble with them shows as no
// progress instead of failing the whole list.
core::Result<std::vector<AchievementStatus>> evaluate_achievements(ps::Conn& c) {
  ZV_TRY(cats, ps::list_all_cats(c));
  ZV_TRY(profile, ps::ensure_purrnest_profile(c));
  ZV_TRY(owned, ps::list_owned_species(c));
  auto st = c.db.prepare("SELECT achievement_id FROM purrnest_achievements");
  if (!st) return ps::db_fail("查询成就", st.error());
  std::vector<std::string> claimed;
  // Each step has three outcomes: an error, no further row, or a row to read. An error ends the
  // evaluation, since a partial list would show paid achievements as unclaimed.
  while (true) {
    auto row = st->step();
    if (!row) return ps::db_fail("查询", row.error());
    if (!*row) break;
    auto id = ps::col_text(*st, 0);
    if (!id) return ps::db_fail("读取", id.error());
    claimed.push_back(std::move(*id));
  }
  Measures m;
  m.cats = static_cast<std::int64_t>(cats->size());
  // The set collapses repeated ids, so a species counts once however often it is listed.
  m.species = static_cast<std::int64_t>(std::set<std::string>(owned->begin(), owned->end()).size());
  // The best single cat counts, not the sum: cats at 80 and 120 give 120, which meets
  // affection_100 but not affection_300. With no cats it stays 0.
  for (const auto& cat : *cats) m.affection = std::max<std::int64_t>(m.affection, cat.affection);
  m.streak = profile->consecutive_days;
  m.earned = profile->total_points_earned;
  m.harvests = stat_or_zero(c, "SELECT stat_value FROM purrnest_farm_stats WHERE stat_key = 'total_harvests'");
  m.crops = stat_or_zero(c, "SELECT COUNT(*) FROM purrnest_farm_crops_planted");
  // MAX over an empty table is NULL, which COALESCE turns into level 0.
  m.building = stat_or_zero(c, "SELECT COALESCE(MAX(level), 0) FROM purrnest_farm_buildings");
  return achievement_statuses(m, claimed);
}

// The slot order is the metric numbering of kAchievementCats. All three values share one type, so
// swapping two would compile and judge cats by the wrong count.
std::array<std::uint64_t, 3> app_counts(const ps::GameEnv& env) {
  return {ps::count_app_sessions(env), count_memories(), ps::days_since_workdir_created(env)};
}

bool owns(const std::vector<std::string>& owned, std::string_view id) {
  return std::find(owned.begin(), owned.end(), id) != owned.end();
}

}  // namespace

core::Result<std::vector<AchievementStatus>> purrnest_get_achievements() {
  return with_game([](ps::Conn& c) { return evaluate_achievements(c); });
}

core::Result<ps::PurrnestProfile> purrnest_claim_achievement(const ClaimAchievementInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestProfile> {
    ZV_TRY(list, evaluate_achievements(c));
    const auto it = std::find_if(list->begin(), list->end(),
                                 [&](const AchievementStatus& a) { return a.id == input.achievement_id; });
    if (it == list->end()) return core::fail("未找到该成就");
    // Asked before completion, so a paid achievement whose measure has since dropped is still
    // answered as claimed and not as unmet.
    if (it->claimed) return core::fail("该成就奖励已领取");
    if (!it->completed) return core::fail("成就条件未满足");
    // One transaction: a reward that cannot be booked undoes the claim, so it can be claimed again
    // (it stayed claimed without its points).
    return in_transaction(c, [&]() -> core::Result<ps::PurrnestProfile> {
      // The row is the once-only mark: a claim that finds it written pays nothing.
      if (auto st = ps::run(c.db,
                            "INSERT OR IGNORE INTO purrnest_achievements (achievement_id, claimed_at) VALUES (?1, ?2)",
                            it->id, c.env.now_text());
          !st) {
        return ps::db_fail("记录成就", st.error());
      }
      // An ignored insert changes 0 rows, which is how a repeat is noticed. The counter describes
      // the latest write, so it has to be read before add_points writes anything.
      if (c.db.changes() != 1) return core::fail("该成就奖励已领取");
      // The reason text carries the id, so first_cat is logged as "achievement_first_cat". The
      // profile returned by the booking is the command's answer.
      return ps::add_points(c, it->reward_points, fmt::format("achievement_{}", it->id));
    });
  });
}

core::Result<std::vector<AchievementCatView>> purrnest_get_achievement_cats() {
  // The application's counts (its sessions folder and statistics database) are read without the
  // game's lock, which they have no part in.
  const auto counts = app_counts(ps::purrnest_db().env());
  return with_game([&](ps::Conn& c) -> core::Result<std::vector<AchievementCatView>> {
    ZV_TRY(owned, ps::list_owned_species(c));
    std::vector<AchievementCatView> out;
    for (const auto& d : kAchievementCats) {
      const std::uint64_t value = counts[static_cast<std::size_t>(d.metric)];
      // Progress is capped for display: 12 sessions show as 10 of 10 for the first cat and 12 of
      // 50 for the second. An unlocked cat is not yet owned; it joins through
      // purrnest_claim_achievement_cat.
      out.push_back({std::string(d.species_id), std::string(d.species_name), std::string(ps::rarity_word(d.rarity)),
                     std::string(d.description), std::string(d.achievement_key), std::string(d.achievement_name),
                     std::string(d.achievement_desc), std::min(value, d.target), d.target, value >= d.target,
                     owns(*owned, d.species_id)});
    }
    return out;
  });
}

core::Result<ps::PurrnestCat> purrnest_claim_achievement_cat(const ClaimAchievementCatInput& input) {
  // Looked up before the counts are taken, so an unknown key is refused without reading them. The
  // iterator points into a constant table and stays valid inside the lambda below.
  const auto def = std::find_if(kAchievementCats.begin(), kAchievementCats.end(),
                                [&](const AchievementCatDef& d) { return d.achievement_key == input.achievement_key; });
  if (def == kAchievementCats.end()) return core::fail("未找到该成就猫咪");
  const auto counts = app_counts(ps::purrnest_db().env());  // without the game's lock, as above
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestCat> {
    ZV_TRY(owned, ps::list_owned_species(c));
    // The check and the insert share one with_game call, so a second claim finds the cat the first
    // one added.
    if (owns(*owned, def->species_id)) return core::fail("已经拥有这只猫咪");
    const std::uint64_t value = counts[static_cast<std::size_t>(def->metric)];
    if (value < def->target) return core::fail(fmt::format("成就条件未满足 ({}/{})", value, def->target));
    const auto cat = ps::roll_species_and_gender(
        c.env, {std::string(def->species_id), std::string(def->species_name), def->rarity});
    // Unlike the points claim, these two writes are not wrapped in in_transaction. The cat goes in
    // first, so when the diary entry fails the caller gets an error, and a retry is refused as
    // already owned.
    ZV_CHECK(ps::insert_cat(c, cat));
    // The cat is the claim: a diary entry that cannot be written is answered, and the cat stays.
    ZV_CHECK(ps::append_diary_entry(c, cat.id, cat.name, "achievement_unlock",
                                    fmt::format("通过成就「{}」解锁了 {} !", def->achievement_name, def->species_name)));
    return cat;
  });
}

}  // namespace purrnest
