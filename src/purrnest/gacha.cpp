/*
 * Runs the paid draws and the rewards for completing a rarity. Pure functions map a random number,
 * and for kind and rarity the pity count as well, to a result; the helpers below them apply that
 * result on an open transaction. A roll takes its payment, reads the pity, draws, and moves the
 * pity in one transaction, and writes the diary only after that has succeeded. Seasonal draws
 * share the step that grants a cat but leave the pity alone. Catalogue rewards are paid once per
 * rarity, with a redeemed code as the record of the claim.
 */
#include "purrnest/gacha.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "purrnest/economy.hpp"
#include "purrnest/items.hpp"
#include "purrnest/species.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"

namespace purrnest {

using ps::Rarity;

ZV_RECORD(MultiGachaResult, req("results", &Self::results), req("total_cost", &Self::total_cost))
ZV_RECORD(SeasonalBanner,
          req("species_id", &Self::species_id),
          req("species_name", &Self::species_name),
          req("rarity", &Self::rarity),
          req("description", &Self::description),
          req("banner_name", &Self::banner_name),
          req("banner_desc", &Self::banner_desc),
          req("owned", &Self::owned))
ZV_RECORD(CatalogRewardStatus,
          req("rarity", &Self::rarity),
          req("rarity_label", &Self::rarity_label),
          req("total", &Self::total),
          req("owned", &Self::owned),
          req("reward_points", &Self::reward_points),
          req("claimed", &Self::claimed))

const std::array<GachaItemPoolEntry, 16> kGachaItemPool{{
    {"basic_food", "小鱼干", Rarity::Common, 2, 5, 30},
    {"premium_food", "金枪鱼罐头", Rarity::Uncommon, 1, 3, 20},
    {"deluxe_food", "龙虾大餐", Rarity::Rare, 1, 2, 8},
    {"energy_drink", "猫薄荷茶", Rarity::Uncommon, 1, 3, 18},
    {"yarn_ball", "毛线球", Rarity::Common, 2, 4, 25},
    {"laser_pointer", "激光笔", Rarity::Uncommon, 1, 2, 15},
    {"cat_tree", "猫爬架", Rarity::Rare, 1, 1, 6},
    {"feather_wand", "逗猫棒", Rarity::Common, 1, 3, 20},
    {"cold_medicine", "感冒药", Rarity::Common, 1, 3, 20},
    {"vitamin", "维生素", Rarity::Uncommon, 1, 2, 15},
    {"dewormer", "驱虫药", Rarity::Uncommon, 1, 2, 12},
    {"stomach_medicine", "胃药", Rarity::Uncommon, 1, 2, 12},
    {"mood_stabilizer", "情绪稳定剂", Rarity::Rare, 1, 2, 8},
    {"eye_drops", "眼药水", Rarity::Common, 1, 3, 18},
    {"gacha_ticket", "抽卡券", Rarity::Epic, 1, 2, 3},
    {"revival_elixir", "九命灵药", Rarity::Legendary, 1, 1, 1},
}};

// Pity moves chance from points to cats, while items keep their 0.30. At pity 20 the shares are
// 0.55 cat, 0.30 item and 0.15 points; from pity 50 the cat share stays at 0.70 and nothing is
// left for points.
RewardKind reward_kind_for(std::int32_t pity, double u) {
  const double g = 0.45 + std::min(0.005 * pity, 0.25);
  if (u < g) return RewardKind::Cat;
  if (u < g + 0.30) return RewardKind::Item;
  return RewardKind::Points;
}

// Above 99 and above 49 the rarity is fixed and the roll is ignored; the higher limit must be
// tested first. Below that, one roll is compared with growing sums. At pity 0 they are 0.02, 0.07,
// 0.17, 0.35 and 0.60, which leaves 0.40 for common. At pity 40 the last sum is 1.04, so common
// can no longer come up.
Rarity rarity_for_roll(std::int32_t pity, double u) {
  if (pity > 99) return Rarity::Legendary;
  if (pity > 49) return Rarity::Epic;
  const double c = 0.005 * pity;
  const double t1 = 0.4 * c + 0.02;
  if (u < t1) return Rarity::Mythic;
  const double t2 = t1 + (0.8 * c + 0.05);
  if (u < t2) return Rarity::Legendary;
  const double t3 = t2 + (c + 0.1);
  if (u < t3) return Rarity::Epic;
  const double t4 = t3 + 0.18;
  if (u < t4) return Rarity::Rare;
  const double t5 = t4 + 0.25;
  if (u < t5) return Rarity::Uncommon;
  return Rarity::Common;
}

// Walks the table, taking each weight off the roll until it falls inside a row. Rolls 0 to 29 give
// the first row, 30 becomes 0 at the second row and picks it. A roll beyond the total weight falls
// to the last row.
const GachaItemPoolEntry& pool_row_for(std::uint64_t r) {
  for (const auto& row : kGachaItemPool) {
    if (r < static_cast<std::uint64_t>(row.weight)) return row;
    r -= static_cast<std::uint64_t>(row.weight);
  }
  return kGachaItemPool.back();
}

// The Box-Muller transform makes a normal value from two uniform ones, with mean 30 and deviation
// 15. The floor on u1 keeps the logarithm finite at 0 and limits z to about 6.79, so the result
// peaks near 132, below the upper clamp.
double gacha_points_for(double u1, double u2) {
  const double z = std::sqrt(-2.0 * std::log(std::max(u1, 1e-10))) * std::cos(2.0 * std::numbers::pi * u2);
  return std::clamp(30.0 + 15.0 * z, 5.0, 150.0);
}

// Points have no rarity of their own, so the label comes from the amount, with each limit
// inclusive: 49 is still 稀有 and 50 is 史诗.
std::string_view points_label(std::int64_t a) {
  if (a >= 100) return "神话";
  if (a >= 70) return "传说";
  if (a >= 50) return "史诗";
  if (a >= 35) return "稀有";
  if (a >= 20) return "优秀";
  return "普通";
}

namespace {

// Decides both which cats reset the pity and which items are worth a diary entry.
bool at_least_epic(Rarity r) { return r == Rarity::Epic || r == Rarity::Legendary || r == Rarity::Mythic; }

// The reward carries only a display label, so the rarity is looked up again by id. An id outside
// the pool counts as common and thus gets no diary entry.
Rarity item_rarity(std::string_view item_id) {
  const auto row = std::find_if(kGachaItemPool.begin(), kGachaItemPool.end(),
                                [&](const GachaItemPoolEntry& e) { return e.item_id == item_id; });
  return row == kGachaItemPool.end() ? Rarity::Common : row->rarity;
}

core::Result<std::int32_t> load_pity(ps::Conn& c) {
  auto p = ps::query_int(c.db, "SELECT gacha_pity FROM purrnest_profile WHERE id = 1");
  if (!p) return ps::db_fail("查询pity", p.error());
  return static_cast<std::int32_t>(*p);
}

// The count is raised inside SQL instead of being written back from a value read earlier, so it
// builds on what the row holds at that moment.
core::Status move_pity(ps::Conn& c, bool reset) {
  auto st = reset ? ps::run(c.db, "UPDATE purrnest_profile SET gacha_pity = 0 WHERE id = 1")
                  : ps::run(c.db, "UPDATE purrnest_profile SET gacha_pity = gacha_pity + 1 WHERE id = 1");
  if (!st) return ps::db_fail(reset ? "重置pity" : "更新pity", st.error());
  return core::ok();
}

bool owns_species(const std::vector<std::string>& owned, std::string_view id) {
  return std::find(owned.begin(), owned.end(), id) != owned.end();
}

// A new cat of one species, inserted on the open transaction.
core::Result<ps::GachaReward> grant_cat(ps::Conn& c, const ps::SpeciesPick& pick) {
  // Must be read before the insert, or the new cat would make its own species look owned already.
  ZV_TRY(owned, ps::list_owned_species_on(c));
  ps::GachaReward r;
  r.reward_type = "cat";
  r.is_new_species = !owns_species(*owned, pick.id);
  r.rarity_label = std::string(ps::rarity_label(pick.rarity));
  auto cat = ps::roll_species_and_gender(c.env, pick);
  ZV_CHECK(ps::insert_cat_on(c, cat));  // its failure reads "插入猫咪失败: …"
  r.cat = std::move(cat);
  return r;
}

// A gacha cat of rarity r: a species of that rarity, the pity moved by the rarity.
core::Result<ps::GachaReward> draw_cat(ps::Conn& c, Rarity r) {
  const auto candidates = species_of_rarity(r);
  // Besides giving a clear message, this keeps size() - 1 below from wrapping around on an empty
  // list.
  if (candidates.empty()) return core::fail("没有可用的猫咪品种");
  const auto& pick = candidates[c.env.rng().uniform(0, candidates.size() - 1)];
  ZV_TRY(reward, grant_cat(c, species_pick(pick)));
  // Only epic and better cats reset the count; a lesser cat raises it just as an item or points
  // would.
  ZV_CHECK(move_pity(c, at_least_epic(r)));
  return reward;
}

// One complete draw on the open transaction.
core::Result<ps::GachaReward> roll_gacha_reward(ps::Conn& c) {
  // Read once, before anything moves it, so the kind and the rarity of this draw are judged by the
  // same count.
  ZV_TRY(pity, load_pity(c));
  const RewardKind kind = reward_kind_for(*pity, c.env.rng().unit());
  if (kind == RewardKind::Cat) return draw_cat(c, rarity_for_roll(*pity, c.env.rng().unit()));
  // Items and points count as misses whatever their rarity: even an epic item raises the pity.
  ZV_CHECK(move_pity(c, false));
  ps::GachaReward r;
  if (kind == RewardKind::Item) {
    // The weights in the pool add up to 231, so the roll runs from 0 to 230. Changing a weight or
    // adding a row means changing this number too, or the odds shift and the last rows may become
    // unreachable.
    const auto& row = pool_row_for(c.env.rng().uniform(0, 230));
    const auto quantity = static_cast<std::int32_t>(
        c.env.rng().uniform(static_cast<std::uint64_t>(row.min_quantity), static_cast<std::uint64_t>(row.max_quantity)));
    // An item that the catalogue does not know is still granted, stored under the type "food".
    const ItemInfo* info = find_item(row.item_id);
    if (auto st = ps::add_inventory_item_on(c, row.item_id, info ? info->item_type : "food", quantity); !st)
      return ps::db_fail("添加物品", st.error());
    r.reward_type = "item";
    r.item_id = std::string(row.item_id);
    r.item_name = std::string(row.item_name);
    r.rarity_label = std::string(ps::rarity_label(row.rarity));
    r.item_quantity = quantity;
    return r;
  }
  // Named one after the other so the order of the draws is fixed; as two calls in one argument
  // list their order would be unspecified.
  const double u1 = c.env.rng().unit(), u2 = c.env.rng().unit();
  // Rounded once here, so the amount credited, the amount shown and the label agree.
  const std::int64_t a = ps::round_i64(gacha_points_for(u1, u2));
  ZV_CHECK(ps::add_points(c, a, "gacha_points_reward", {.update = "奖励积分", .log = "记录积分"}));
  r.reward_type = "points";
  r.points_amount = a;
  r.rarity_label = std::string(points_label(a));
  return r;
}

// The tenth draw of ten without a cat: a cat of at least uncommon rarity, when there is one.
core::Result<ps::GachaReward> forced_cat_draw(ps::Conn& c) {
  ZV_TRY(pity, load_pity(c));
  Rarity rarity = rarity_for_roll(*pity, c.env.rng().unit());
  // Raising common to uncommon leaves the better rarities at their usual chances; at pity 0
  // uncommon takes 0.65 in place of 0.25. If no species has the rarity, an ordinary draw follows,
  // which may again give no cat.
  if (rarity == Rarity::Common) rarity = Rarity::Uncommon;
  return species_of_rarity(rarity).empty() ? roll_gacha_reward(c) : draw_cat(c, rarity);
}

// Called after the draw is committed, and the results of the writes are dropped on purpose: a
// diary entry that fails must not turn a paid draw into an error. Cats are noted from rare upwards
// but items only from epic, and a new species adds an entry of its own, so one cat can produce
// two.
void gacha_diary_event(ps::Conn& c, const ps::GachaReward& r) {
  if (r.reward_type == "points" && r.points_amount >= 50) {
    (void)ps::append_diary_entry(c, std::nullopt, std::nullopt, "gacha_points",
                                 fmt::format("抽卡幸运大奖: {} 积分!", r.points_amount));
  } else if (r.reward_type == "item" && r.item_id && r.item_name && at_least_epic(item_rarity(*r.item_id))) {
    (void)ps::append_diary_entry(c, std::nullopt, std::nullopt, "gacha_item",
                                 fmt::format("抽卡获得稀有物品: {} x{}", *r.item_name, r.item_quantity));
  } else if (r.reward_type == "cat" && r.cat) {
    const auto& cat = *r.cat;
    if (cat.rarity == "rare" || cat.rarity == "epic" || cat.rarity == "legendary" || cat.rarity == "mythic")
      (void)ps::append_diary_entry(c, cat.id, cat.name, "gacha_rare", fmt::format("抽到了 {} 猫咪: {}", cat.rarity, cat.name));
    if (r.is_new_species)
      (void)ps::append_diary_entry(c, cat.id, cat.name, "new_species", fmt::format("图鉴新发现: {}", cat.name));
  }
}

struct CatalogRow {
  Rarity rarity;
  std::int64_t points;
};
// The order here is the order in which the rewards are listed to the player.
constexpr std::array<CatalogRow, 6> kCatalogRewards{{{Rarity::Common, 50},
                                                     {Rarity::Uncommon, 100},
                                                     {Rarity::Rare, 200},
                                                     {Rarity::Epic, 500},
                                                     {Rarity::Legendary, 1000},
                                                     {Rarity::Mythic, 3000}}};

// The same key is stored as the redeemed code and passed as the reason for the points. Changing
// its form would make rewards already claimed look unclaimed.
std::string catalog_key(Rarity r) { return fmt::format("catalog_reward_{}", ps::rarity_word(r)); }

// Returns the owned count first and the total second. It counts over the species, so several cats
// of one species count once.
std::pair<std::int32_t, std::int32_t> owned_of_rarity(Rarity r, const std::vector<std::string>& owned) {
  const auto species = species_of_rarity(r);
  std::int32_t n = 0;
  for (const auto& s : species)
    if (owns_species(owned, s.id)) ++n;
  return {n, static_cast<std::int32_t>(species.size())};
}

std::uint32_t utc_month(core::TimePoint t) {
  return static_cast<unsigned>(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t)}.month());
}

}  // namespace

core::Result<core::Json> purrnest_gacha_roll() {
  return with_game([](ps::Conn& c) -> core::Result<core::Json> {
    ZV_TRY(reward, in_transaction(c, [&]() -> core::Result<ps::GachaReward> {
      // A ticket is taken inside the draw's transaction, so a failed draw gives it back.
      ZV_TRY(ticket, ps::consume_inventory_item(c, "gacha_ticket"));
      // Points are spent only when no ticket could be taken.
      if (!*ticket) ZV_CHECK(ps::spend_points_on(c, kSingleRollCost, "gacha_roll"));
      return roll_gacha_reward(c);
    }));
    gacha_diary_event(c, *reward);
    return ps::gacha_reward_json(*reward);
  });
}

// Paid with points only; tickets are not used. The ten draws share one transaction, so a failure
// in the seventh undoes the six before it and the payment. The pity is read afresh for each draw
// and so builds up within the batch.
core::Result<MultiGachaResult> purrnest_gacha_roll_multi() {
  return with_game([](ps::Conn& c) -> core::Result<MultiGachaResult> {
    ZV_TRY(rewards, in_transaction(c, [&]() -> core::Result<std::vector<ps::GachaReward>> {
      ZV_CHECK(ps::spend_points_on(c, kMultiRollCost, "gacha_roll_multi"));
      std::vector<ps::GachaReward> out;
      bool any_cat = false;
      for (int i = 0; i < 10; ++i) {
        // Only the tenth draw can be forced, and only when the nine before it gave no cat.
        ZV_TRY(r, i == 9 && !any_cat ? forced_cat_draw(c) : roll_gacha_reward(c));
        any_cat = any_cat || r->reward_type == "cat";
        out.push_back(std::move(*r));
      }
      return out;
    }));
    MultiGachaResult result;
    for (const auto& r : *rewards) {
      // Diary entries wait until the whole batch is committed, so none can describe a draw that
      // was undone.
      gacha_diary_event(c, r);
      result.results.push_back(ps::gacha_reward_json(r));
    }
    return result;
  });
}

core::Result<std::vector<SeasonalBanner>> purrnest_get_seasonal_banners() {
  return with_game([](ps::Conn& c) -> core::Result<std::vector<SeasonalBanner>> {
    ZV_TRY(owned, ps::list_owned_species(c));
    std::vector<SeasonalBanner> out;
    for (const auto* s : seasonal_species_in_month(utc_month(c.env.now())))
      out.push_back({std::string(s->species_id), std::string(s->species_name), std::string(ps::rarity_word(s->rarity)),
                     std::string(s->description), std::string(s->banner_name), std::string(s->banner_desc),
                     owns_species(*owned, s->species_id)});
    return out;
  });
}

core::Result<core::Json> purrnest_seasonal_gacha_roll() {
  return with_game([](ps::Conn& c) -> core::Result<core::Json> {
    // Settled before the transaction, so a month without seasonal cats costs nothing. The species
    // is drawn from this same list, even if the month turns in the meantime.
    const auto active = seasonal_species_in_month(utc_month(c.env.now()));
    if (active.empty()) return core::fail("当前没有可用的限定猫咪");
    ZV_TRY(reward, in_transaction(c, [&]() -> core::Result<ps::GachaReward> {
      ZV_CHECK(ps::spend_points_on(c, kSeasonalRollCost, "seasonal_gacha_roll"));
      const auto* row = active[c.env.rng().uniform(0, active.size() - 1)];
      return grant_cat(c, species_pick(*row));
    }));
    // grant_cat sets the cat on every success, so it can be read here without a check.
    const auto& cat = *reward->cat;
    (void)ps::append_diary_entry(c, cat.id, cat.name, "seasonal_gacha",
                                 fmt::format("限定抽卡获得了 {} ({})", cat.name, cat.rarity));
    if (reward->is_new_species)
      (void)ps::append_diary_entry(c, cat.id, cat.name, "new_species", fmt::format("发现了新品种: {}!", cat.name));
    return ps::gacha_reward_json(*reward);
  });
}

core::Result<std::vector<CatalogRewardStatus>> purrnest_get_catalog_rewards() {
  return with_game([](ps::Conn& c) -> core::Result<std::vector<CatalogRewardStatus>> {
    ZV_TRY(owned, ps::list_owned_species(c));
    auto st = c.db.prepare("SELECT code FROM purrnest_redeemed_codes WHERE code LIKE 'catalog_reward_%'");
    if (!st) return ps::db_fail("查询图鉴奖励", st.error());
    std::vector<std::string> codes;
    // step() yields false after the last row; an error on the way fails the whole list, as a
    // partial one would show claimed rewards as open.
    while (true) {
      auto row = st->step();
      if (!row) return ps::db_fail("查询", row.error());
      if (!*row) break;
      auto code = ps::col_text(*st, 0);
      if (!code) return ps::db_fail("读取", code.error());
      codes.push_back(std::move(*code));
    }
    std::vector<CatalogRewardStatus> out;
    for (const auto& row : kCatalogRewards) {
      const auto [n, total] = owned_of_rarity(row.rarity, *owned);
      // The record wants the total before the owned count, the reverse of the pair above.
      // owns_species serves here as a plain search for the exact key among the codes.
      out.push_back({std::string(ps::rarity_word(row.rarity)), std::string(ps::rarity_label(row.rarity)), total, n,
                     row.points, owns_species(codes, catalog_key(row.rarity))});
    }
    return out;
  });
}

core::Result<ps::PurrnestProfile> purrnest_claim_catalog_reward(const ClaimCatalogRewardInput& input) {
  const auto row = std::find_if(kCatalogRewards.begin(), kCatalogRewards.end(),
                                [&](const CatalogRow& r) { return ps::rarity_word(r.rarity) == input.rarity; });
  // An unknown rarity is refused before the game is opened, so the dereferences of row below are
  // valid.
  if (row == kCatalogRewards.end()) return core::fail("无效的稀有度");
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestProfile> {
    const std::string key = catalog_key(row->rarity);
    ZV_TRY(claimed, ps::redeemed_code_exists(c, key));
    if (*claimed) return core::fail("该图鉴奖励已领取");
    ZV_TRY(owned, ps::list_owned_species(c));
    const auto [n, total] = owned_of_rarity(row->rarity, *owned);
    // Every species of the rarity must be owned: with 3 of 4 the refusal shows (3/4).
    if (n < total) return core::fail(fmt::format("还未集齐该稀有度的全部猫咪 ({}/{})", n, total));
    return in_transaction(c, [&]() -> core::Result<ps::PurrnestProfile> {
      // The claim and the points share one transaction: if the code cannot be recorded nothing is
      // paid, and if the payment fails the reward stays open to claim.
      ZV_CHECK(ps::record_redeemed_code(c, key, "该图鉴奖励已领取"));
      return ps::add_points(c, row->points, key);
    });
  });
}

}  // namespace purrnest
