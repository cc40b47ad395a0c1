/*
 * Joins a constant item table with the stored inventory and points. Listing the shop needs the
 * table alone, while buying and listing the inventory run inside with_game on the game's
 * connection. A purchase goes from the local day to a price factor, then to a whole-point cost,
 * and then through one transaction that both takes the points and adds the item. Inventory rows
 * supply quantity and equipped state; the table supplies their texts, effects and list prices.
 */
#include "purrnest/items.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "purrnest/care_common.hpp"
#include "purrnest_store/care.hpp"

namespace purrnest {

namespace ps = purrnest_store;

// The keys are spelled out beside the member pointers, so renaming a member leaves the key as it
// was, while changing a key changes the record's outward form.
ZV_RECORD(ShopItemView,
          req("item_id", &Self::item_id),
          req("item_type", &Self::item_type),
          req("name", &Self::name),
          req("description", &Self::description),
          req("price", &Self::price),
          req("effect_type", &Self::effect_type),
          req("effect_value", &Self::effect_value),
          req("category", &Self::category),
          req("consumable", &Self::consumable))

ZV_RECORD(InventoryItemView,
          req("item_id", &Self::item_id),
          req("item_type", &Self::item_type),
          req("name", &Self::name),
          req("description", &Self::description),
          req("quantity", &Self::quantity),
          req("price", &Self::price),
          req("effect_type", &Self::effect_type),
          req("effect_value", &Self::effect_value),
          req("category", &Self::category),
          req("consumable", &Self::consumable),
          req("equipped", &Self::equipped))

namespace {

// Rows are filled by position in ItemInfo's order, where effect_type and category come before
// price and effect_value; the views use a different order. Ids must stay unique, since find_item
// stops at the first match. The array size must follow the rows: with too few, the rest would
// become blank entries. A row holds a single effect amount, so a second effect named in a
// description, such as the +30 energy of cat_tree, has no column here.
constexpr std::array<ItemInfo, 53> kItems{{
    {"basic_food", "food", "小鱼干", "基础猫粮，恢复饱食度+20", "hunger", "食品", 5, 20, true},
    {"premium_food", "food", "金枪鱼罐头", "高级猫粮，恢复饱食度+50", "hunger", "食品", 15, 50, true},
    {"deluxe_food", "food", "龙虾大餐", "豪华猫粮，完全恢复饱食度", "hunger", "食品", 30, 100, true},
    {"energy_drink", "food", "猫薄荷茶", "恢复精力+50", "energy", "食品", 12, 50, true},
    {"cold_medicine", "medicine", "感冒药", "治疗感冒，全属性恢复+10", "all", "药品", 15, 10, true},
    {"antiviral_drops", "medicine", "抗病毒滴剂", "治疗猫鼻支，全属性恢复+15", "all", "药品", 45, 15, true},
    {"bronchodilator", "medicine", "支气管扩张剂", "治疗哮喘，恢复精力+40", "energy", "药品", 35, 40, true},
    {"stomach_medicine", "medicine", "胃药", "治疗消化不良，全属性恢复+15", "all", "药品", 20, 15, true},
    {"probiotics", "medicine", "益生菌", "治疗肠胃炎，恢复饱食度+30", "hunger", "药品", 30, 30, true},
    {"hairball_remedy", "medicine", "化毛膏", "治疗毛球症，恢复饱食度+20", "hunger", "药品", 15, 20, true},
    {"dewormer", "medicine", "驱虫药", "清除肠道寄生虫，恢复精力+50", "energy", "药品", 15, 50, true},
    {"flea_treatment", "medicine", "除蚤滴剂", "治疗跳蚤感染，恢复开心值+30", "happiness", "药品", 20, 30, true},
    {"ear_drops", "medicine", "洗耳液", "治疗耳螨，恢复开心值+25", "happiness", "药品", 18, 25, true},
    {"skin_cream", "medicine", "皮肤药膏", "治疗皮肤过敏，恢复开心值+25", "happiness", "药品", 18, 25, true},
    {"antifungal_cream", "medicine", "抗真菌药膏", "治疗猫癣，全属性恢复+10", "all", "药品", 28, 10, true},
    {"dental_treat", "medicine", "洁齿零食", "治疗牙疼，恢复饱食度+15", "hunger", "药品", 12, 15, true},
    {"oral_gel", "medicine", "口腔凝胶", "治疗口腔炎，恢复饱食度+25", "hunger", "药品", 35, 25, true},
    {"urinary_medicine", "medicine", "泌尿通", "治疗泌尿道感染，全属性恢复+15", "all", "药品", 30, 15, true},
    {"kidney_medicine", "medicine", "肾脏处方药", "治疗肾结石，全属性恢复+20", "all", "药品", 50, 20, true},
    {"mood_stabilizer", "medicine", "情绪稳定剂", "治疗猫咪抑郁，恢复开心值+40", "happiness", "药品", 25, 40, true},
    {"calming_treats", "medicine", "安神零食", "治疗焦虑症，恢复开心值+30，精力+20", "happiness", "药品", 22, 30, true},
    {"plague_serum", "medicine", "猫瘟血清", "治疗猫瘟，全属性恢复+25（稀有珍贵药物）", "all", "药品", 80, 25, true},
    {"immune_booster", "medicine", "免疫增强剂", "治疗猫杯状病毒，全属性恢复+15", "all", "药品", 40, 15, true},
    {"vitamin", "medicine", "维生素", "治疗疲劳症，全属性恢复+20", "all", "药品", 25, 20, true},
    {"diet_food", "medicine", "减肥处方粮", "治疗肥胖症，恢复精力+40", "energy", "药品", 20, 40, true},
    {"nutrition_supplement", "medicine", "营养膏", "治疗营养不良，全属性恢复+25", "all", "药品", 30, 25, true},
    {"eye_drops", "medicine", "眼药水", "治疗结膜炎，恢复开心值+20", "happiness", "药品", 10, 20, true},
    {"cat_vaccine", "vaccine", "猫三联疫苗", "预防猫瘟、猫鼻支、猫杯状病毒，注射后72小时内免疫", "immunity", "预防", 60, 72, true},
    {"flea_prevention", "vaccine", "体外驱虫预防", "预防跳蚤、耳螨、猫癣，持续72小时", "immunity", "预防", 35, 72, true},
    {"health_checkup", "vaccine", "全面体检", "提升猫咪免疫力48小时，全属性恢复+10", "all", "预防", 40, 10, true},
    {"neuter_surgery", "surgery", "绝育手术", "为猫咪进行绝育手术，不可逆。绝育后无法繁殖，但挂机收入+20%，患病概率-30%", "neuter", "医疗", 100, 1, true},
    {"yarn_ball", "toy", "毛线球", "经典猫玩具，恢复开心值+30", "happiness", "玩具", 10, 30, true},
    {"laser_pointer", "toy", "激光笔", "猫咪最爱，恢复开心值+50", "happiness", "玩具", 20, 50, true},
    {"cat_tree", "toy", "猫爬架", "恢复开心值+80，还能恢复精力+30", "happiness", "玩具", 40, 80, true},
    {"feather_wand", "toy", "逗猫棒", "恢复开心值+40，精力+20", "happiness", "玩具", 15, 40, true},
    {"bow_tie", "decoration", "蝴蝶结", "可爱的蝴蝶结，装饰在猫咪身上", "none", "装饰品", 10, 0, false},
    {"bell_collar", "decoration", "铃铛项圈", "叮叮当当的铃铛项圈", "none", "装饰品", 20, 0, false},
    {"crown", "decoration", "小皇冠", "闪闪发光的小皇冠", "none", "装饰品", 50, 0, false},
    {"scarf", "decoration", "围巾", "温暖的小围巾", "none", "装饰品", 30, 0, false},
    {"sunglasses", "decoration", "墨镜", "酷酷的墨镜", "none", "装饰品", 40, 0, false},
    {"witch_hat", "decoration", "魔法帽", "尖尖的紫色魔法帽，充满神秘气息", "none", "装饰品", 45, 0, false},
    {"angel_wings", "decoration", "天使翅膀", "洁白的小翅膀，仿佛随时要飞起来", "none", "装饰品", 60, 0, false},
    {"ninja_mask", "decoration", "忍者面罩", "黑色面罩，只露出圆圆的大眼睛", "none", "装饰品", 35, 0, false},
    {"pirate_eyepatch", "decoration", "海盗眼罩", "冒险家风范的单眼眼罩", "none", "装饰品", 25, 0, false},
    {"flower_crown", "decoration", "花环", "编满鲜花的精致花环", "none", "装饰品", 30, 0, false},
    {"cape", "decoration", "小披风", "随风飘动的红色小披风", "none", "装饰品", 55, 0, false},
    {"star_pendant", "decoration", "星星吊坠", "闪闪发光的星形项链吊坠", "none", "装饰品", 35, 0, false},
    {"moon_collar", "decoration", "月牙项圈", "镶嵌月牙装饰的优雅项圈", "none", "装饰品", 45, 0, false},
    {"santa_hat", "decoration", "圣诞帽", "红白相间的经典圣诞帽", "none", "装饰品", 40, 0, false},
    {"detective_hat", "decoration", "侦探帽", "夏洛克同款格纹猎鹿帽", "none", "装饰品", 50, 0, false},
    {"gacha_ticket", "gacha_ticket", "抽卡券", "使用后可以随机获得一只新猫咪，比直接抽卡更优惠", "gacha", "特殊", 25, 1, true},
    {"revival_elixir", "revival", "九命灵药", "复活已死亡的猫咪，但会失去50%亲密度", "revive", "特殊", 200, 1, true},
    {"time_hourglass", "revival", "时光沙漏", "完美复活猫咪，恢复所有属性且不损失亲密度", "revive_full", "特殊", 500, 1, true},
}};

}  // namespace

// The span and the texts in it refer to static storage, so callers may keep them for the whole
// run.
std::span<const ItemInfo> item_catalog() { return kItems; }

const ItemInfo* find_item(std::string_view item_id) {
  // Iterating by reference matters: the returned address must point into kItems, not at a loop
  // copy that dies on return.
  for (const auto& i : kItems)
    if (i.item_id == item_id) return &i;
  return nullptr;
}

// Formats the time as local text and parses it back, so the time zone work stays in format_local.
// The two format strings must keep the same field order. %u in the time format gives 1 for Monday
// to 7 for Sunday, which is what the weekend test expects, and sscanf reads a padded "08" as
// decimal 8. A field that did not parse would keep its LocalDay default.
LocalDay local_day(core::TimePoint t) {
  const std::string text = core::format_local(t, "%Y %m %d %u");
  LocalDay d;
  std::sscanf(text.c_str(), "%d %u %u %u", &d.year, &d.month, &d.day, &d.weekday);
  return d;
}

double shop_price_factor(const LocalDay& d) {
  double f = d.weekday >= 6 ? 0.9 : 1.0;
  // Discounts do not multiply; the lowest factor wins. On a Saturday 14 February the weekend gives
  // 0.9 and the holiday caps it at 0.85, not 0.765.
  auto cap = [&](double c) { f = std::min(f, c); };
  if (d.month == 1 && d.day <= 15) cap(0.8);
  if (d.month == 2 && d.day == 14) cap(0.85);
  if (d.month == 6 && d.day == 1) cap(0.7);
  if (d.month == 10 && d.day >= 25) cap(0.8);
  if (d.month == 12 && d.day >= 20) cap(0.75);
  return f;
}

std::int64_t item_cost(std::int32_t price, double factor) {
  // Rounding up keeps a positive price from becoming free and favours the shop by less than a
  // point: 25 at 0.9 is 22.5, so 23, and 5 at 0.7 is 3.5, so 4. A factor of 1 skips floating point
  // altogether.
  if (factor < 1.0) return static_cast<std::int64_t>(std::ceil(factor * static_cast<double>(price)));
  return price;
}

namespace {

// The values follow ShopItemView's member order, with price ahead of effect_type. Neighbouring
// strings have the same type, so swapping two of them would still compile.
ShopItemView shop_view(const ItemInfo& i) {
  return {std::string(i.item_id), std::string(i.item_type), std::string(i.name), std::string(i.description),
          i.price,                std::string(i.effect_type), i.effect_value, std::string(i.category),
          i.consumable};
}

}  // namespace

// Shows list prices; the day's factor enters only in buy_item. It reads no game state, so it needs
// no with_game and returns a plain vector.
std::vector<ShopItemView> get_shop_items() {
  std::vector<ShopItemView> out;
  out.reserve(kItems.size());
  for (const auto& i : kItems) out.push_back(shop_view(i));
  return out;
}

// Buys one unit per call and returns the profile with the new balance. Refusals that need no write
// come first: unknown item, decoration already owned, too few points.
core::Result<ps::PurrnestProfile> buy_item(const BuyItemInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestProfile> {
    // The day comes from the environment's clock, so a game run with a set clock gets that clock's
    // discounts.
    const double factor = shop_price_factor(local_day(c.env.now()));
    const ItemInfo* item = find_item(input.item_id);
    if (!item) return core::fail(fmt::format("未找到商品: {}", input.item_id));
    // Decorations are not used up, so one is enough. A row left at quantity 0 does not count as
    // owned, and the item can then be bought again.
    if (item->item_type == "decoration") {
      ZV_TRY(owned, ps::list_inventory(c));
      for (const auto& row : *owned)
        if (row.item_id == item->item_id && row.quantity > 0) return core::fail("已拥有该装饰品");
    }
    const std::int64_t cost = item_cost(item->price, factor);
    const std::string reason = fmt::format("buy_{}", item->item_id);
    // Reading the balance first lets the refusal name both cost and balance without taking the
    // write lock. A balance equal to the cost is enough.
    auto points = ps::query_int(c.db, "SELECT points FROM purrnest_profile WHERE id = 1");
    if (!points) return ps::db_fail("查询积分", points.error());
    if (*points < cost) return core::fail(ps::points_short_text(cost, *points));

    // Immediate mode takes SQLite's write lock at once instead of at the first write. Points and
    // item then change together: a failure in either step returns before the commit, and neither
    // remains.
    auto tx = c.db.transaction_immediate();
    if (!tx) return ps::db_fail("开始事务", tx.error());
    ZV_CHECK(ps::spend_points_on(c, cost, reason));  // the guard rolls back
    ZV_CHECK(ps::add_inventory_item_on(c, item->item_id, item->item_type, 1));
    // Loaded before the commit, so the profile already shows the deduction, and a failed load
    // undoes the purchase instead of reporting an error for one that went through.
    ZV_TRY(profile, ps::load_purrnest_profile(c));
    if (auto st = tx->commit(); !st) return ps::db_fail("提交事务", st.error());
    return *profile;
  });
}

// Keeps the order of list_inventory and does not filter by quantity, so a row with quantity 0 that
// it returns is listed too.
core::Result<std::vector<InventoryItemView>> get_inventory() {
  return with_game([](ps::Conn& c) -> core::Result<std::vector<InventoryItemView>> {
    ZV_TRY(rows, ps::list_inventory(c));
    std::vector<InventoryItemView> out;
    for (const auto& r : *rows) {
      const ItemInfo* i = find_item(r.item_id);
      if (!i) continue;  // a row of an item the catalogue no longer has
      // item_type comes from the stored row, while name, description, price and effects come from
      // the current table, so a changed table row also shows for items bought earlier.
      out.push_back({r.item_id, r.item_type, std::string(i->name), std::string(i->description), r.quantity, i->price,
                     std::string(i->effect_type), i->effect_value, std::string(i->category), i->consumable,
                     r.equipped});
    }
    return out;
  });
}

}  // namespace purrnest
