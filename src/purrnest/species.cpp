/*
 * Holds the regular and seasonal species as two constant tables and answers lookups by id, rarity
 * and month from them. Spans and pointers handed out refer straight into the tables, so they stay
 * valid for the whole run and callers must not free them. The draw picks and catalogue entries
 * copy their text into owned strings instead. For the catalogue command, the owned ids are read
 * from the store inside with_game and then matched against both tables.
 */
#include "purrnest/species.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "purrnest/care_common.hpp"

namespace purrnest {

namespace ps = purrnest_store;

ZV_RECORD(SpeciesCatalogEntry,
          req("id", &Self::id),
          req("name", &Self::name),
          req("rarity", &Self::rarity),
          req("description", &Self::description),
          req("owned", &Self::owned))

namespace {

using R = Rarity;

// Rows of one rarity must stay next to each other, since species_of_rarity returns a single run: a
// Common row added after the Uncommon ones would never be returned by it. The array size is
// explicit, so it has to grow with the rows; a size larger than the list would compile and leave
// entries with empty ids at the end.
constexpr std::array<SpeciesInfo, 24> kSpecies{{
    {"orange_tabby", "橘猫", "经典的橘色猫咪，十橘九胖", R::Common},
    {"li_hua", "狸花猫", "中华田园猫的代表，身手矫健", R::Common},
    {"black_cat", "黑猫", "神秘的黑色猫咪，夜间的小精灵", R::Common},
    {"white_cat", "白猫", "纯白色的猫咪，优雅高贵", R::Common},
    {"calico", "三花猫", "三色花纹的猫咪，几乎都是女孩子", R::Common},
    {"cow_cat", "奶牛猫", "黑白相间的猫咪，性格跳脱", R::Common},
    {"british_blue", "英短蓝猫", "圆脸蓝灰色的英国短毛猫", R::Uncommon},
    {"american_tabby", "美短虎斑", "经典银虎斑纹路的美国短毛猫", R::Uncommon},
    {"siamese", "暹罗猫", "优雅的暹罗猫，话很多", R::Uncommon},
    {"scottish_straight", "苏格兰直耳", "圆圆的大眼睛，甜美的表情", R::Uncommon},
    {"japanese_bobtail", "日本短尾猫", "招财猫的原型，短短的尾巴", R::Uncommon},
    {"ragdoll", "布偶猫", "蓝眼睛的仙女猫，性格温顺", R::Rare},
    {"maine_coon", "缅因猫", "体型巨大的温柔巨人", R::Rare},
    {"russian_blue", "俄罗斯蓝猫", "银蓝色短毛，翡翠绿眼睛", R::Rare},
    {"persian", "波斯猫", "扁脸长毛的贵族猫", R::Rare},
    {"bengal", "孟加拉豹猫", "野性美丽的豹纹猫咪", R::Epic},
    {"abyssinian", "阿比西尼亚猫", "古埃及壁画上的猫咪", R::Epic},
    {"scottish_fold", "苏格兰折耳猫", "折叠耳朵超级可爱", R::Epic},
    {"norwegian_forest", "挪威森林猫", "北欧神话中的巨猫后裔", R::Legendary},
    {"turkish_angora", "土耳其安哥拉", "异瞳之美，一蓝一金", R::Legendary},
    {"egyptian_mau", "埃及猫", "法老的宠物，天然斑点", R::Legendary},
    {"nine_tails", "九尾猫", "传说中的九尾灵猫，能带来好运", R::Mythic},
    {"star_cat", "星空猫", "毛发闪烁着星光的神秘猫咪", R::Mythic},
    {"pixel_dragon_cat", "像素龙猫", "半猫半龙的像素传说生物", R::Mythic},
}};

// The months in the banner text are plain words; the last two numbers are what decides
// availability, so both must be changed together. Ranges may overlap: February has the winter, new
// year and valentine rows. Unlike the regular table, this one isn't grouped by rarity.
constexpr std::array<SeasonalSpecies, 12> kSeasonal{{
    {"春日限定", "樱花季特别猫咪，仅3-5月可获取", "spring_cat", "春日樱猫", "在樱花雨中诞生的粉色猫咪，只在春天出现",
     R::Epic, 3, 5},
    {"盛夏限定", "阳光海浪特别猫咪，仅6-8月可获取", "summer_cat", "冲浪海猫",
     "热爱大海的猫咪，头戴小花环，只在夏天出没", R::Epic, 6, 8},
    {"金秋限定", "红叶纷飞特别猫咪，仅9-11月可获取", "autumn_cat", "枫叶落猫", "身披金红落叶的猫咪，只在秋天出现",
     R::Epic, 9, 11},
    {"冬日限定", "冰雪奇缘特别猫咪，仅12-2月可获取", "winter_cat", "雪花冰猫",
     "全身覆盖晶莹冰晶的猫咪，只在冬天出现", R::Legendary, 12, 2},
    {"新春限定", "恭喜发财! 春节特别猫咪，仅1-2月可获取", "newyear_cat", "年兽猫", "身披红金战甲的年兽猫咪，春节限定",
     R::Legendary, 1, 2},
    {"万圣限定", "不给糖就捣蛋! 万圣节特别猫咪，仅10月可获取", "halloween_cat", "南瓜幽灵猫",
     "戴着南瓜头的幽灵猫咪，万圣节限定", R::Legendary, 10, 10},
    {"圣诞限定", "叮叮当~ 圣诞特别猫咪，仅12月可获取", "xmas_cat", "圣诞铃铛猫", "头戴圣诞帽、脖挂铃铛的圣诞猫咪",
     R::Mythic, 12, 12},
    {"情人节限定", "甜蜜来袭! 情人节特别猫咪，仅2月可获取", "valentine_cat", "恋爱蔷薇猫",
     "怀抱玫瑰花束的甜蜜猫咪，情人节限定", R::Legendary, 2, 2},
    {"七夕限定", "银河相会! 七夕特别猫咪，仅7月可获取", "tanabata_cat", "银河织女猫",
     "身披星河银纱的七夕猫咪，传说能牵起姻缘线", R::Legendary, 7, 7},
    {"中秋限定", "月圆人团圆! 中秋特别猫咪，仅9月可获取", "midautumn_cat", "月兔玉猫", "头戴兔耳、怀抱月饼的中秋猫咪",
     R::Epic, 9, 9},
    {"端午限定", "粽子飘香! 端午特别猫咪，仅5-6月可获取", "dragonboat_cat", "龙舟水猫", "头缠彩绳、脚踩龙舟的端午猫咪",
     R::Epic, 5, 6},
    {"双十一限定", "买买买! 双十一特别猫咪，仅11月可获取", "double11_cat", "快递箱猫", "躲在快递箱里探出头的购物狂猫咪",
     R::Rare, 11, 11},
}};

}  // namespace

// Expects a month from 1 to 12. Nothing checks this, and month 0 would match the winter row
// because 0 <= 2.
bool SeasonalSpecies::active_in(std::uint32_t month) const {
  if (start_month <= end_month) return start_month <= month && month <= end_month;
  // A range over the new year is the union of its two ends, hence the "or". For 12 to 2, January
  // passes by 1 <= 2 and December by 12 >= 12, while June fails both.
  return month >= start_month || month <= end_month;
}

std::span<const SpeciesInfo> regular_species() { return kSpecies; }
std::span<const SeasonalSpecies> seasonal_species() { return kSeasonal; }

std::span<const SpeciesInfo> species_of_rarity(Rarity r) {
  // The table is grouped by rarity, so the matches are one run.
  auto first = std::find_if(kSpecies.begin(), kSpecies.end(), [&](const SpeciesInfo& s) { return s.rarity == r; });
  // Searching on from first finds the end of the run. For Rare, first is index 11 and last is
  // index 15, giving four species. With no match first is already the end, so the span is empty.
  auto last = std::find_if(first, kSpecies.end(), [&](const SpeciesInfo& s) { return s.rarity != r; });
  return {first, last};
}

// Covers the regular table alone; a seasonal id gives null here and needs find_seasonal_species.
const SpeciesInfo* find_species(std::string_view id) {
  for (const auto& s : kSpecies)
    if (s.id == id) return &s;
  return nullptr;
}

const SeasonalSpecies* find_seasonal_species(std::string_view id) {
  for (const auto& s : kSeasonal)
    if (s.species_id == id) return &s;
  return nullptr;
}

// Several banners can run at once, so callers get a list: December gives the winter and Christmas
// rows.
std::vector<const SeasonalSpecies*> seasonal_species_in_month(std::uint32_t month) {
  std::vector<const SeasonalSpecies*> out;
  for (const auto& s : kSeasonal)
    if (s.active_in(month)) out.push_back(&s);
  return out;
}

ps::SpeciesPick species_pick(const SpeciesInfo& s) { return {std::string(s.id), std::string(s.name), s.rarity}; }
ps::SpeciesPick species_pick(const SeasonalSpecies& s) {
  return {std::string(s.species_id), std::string(s.species_name), s.rarity};
}

// Duplicate owned ids change nothing, and ids found in neither table are ignored. Each entry scans
// the whole owned list.
std::vector<SpeciesCatalogEntry> species_catalog(const std::vector<std::string>& owned_ids) {
  auto owned = [&](std::string_view id) { return std::ranges::find(owned_ids, id) != owned_ids.end(); };
  std::vector<SpeciesCatalogEntry> out;
  out.reserve(kSpecies.size() + kSeasonal.size());
  for (const auto& s : kSpecies)
    out.push_back({std::string(s.id), std::string(s.name), std::string(rarity_word(s.rarity)),
                   std::string(s.description), owned(s.id)});
  // Seasonal rows get a star before the name and the banner name in brackets after the
  // description, so the winter cat reads "🌟 雪花冰猫". The id stays plain, which keeps it comparable
  // with the owned ids.
  for (const auto& s : kSeasonal)
    out.push_back({std::string(s.species_id), fmt::format("🌟 {}", s.species_name),
                   std::string(rarity_word(s.rarity)), fmt::format("{} ({})", s.description, s.banner_name),
                   owned(s.species_id)});
  return out;
}

core::Result<std::vector<SpeciesCatalogEntry>> get_species_catalog() {
  return with_game([](ps::Conn& c) -> core::Result<std::vector<SpeciesCatalogEntry>> {
    ZV_TRY(owned, ps::list_owned_species(c));
    return species_catalog(*owned);
  });
}

}  // namespace purrnest
