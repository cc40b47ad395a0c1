#include "purrnest/illness.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "purrnest/care_common.hpp"
#include "purrnest/items.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest {

namespace ps = purrnest_store;

namespace {

constexpr std::array<IllnessInfo, 23> kIllnesses{{
    {"cold", "感冒", "打喷嚏、流鼻涕，精神不佳", "cold_medicine", "cat_flu", 72, 1.2, 1.3, 1.5, 14, 0, 0, true},
    {"cat_flu", "猫鼻支", "严重打喷嚏、眼睛红肿流泪、发烧、咳嗽", "antiviral_drops", {}, 0, 1.8, 2.0, 2.5, 7, 0, 2, true},
    {"asthma", "哮喘", "呼吸急促、咳嗽、喘息", "bronchodilator", {}, 0, 1.0, 1.5, 2.0, 10, 0, 1, false},
    {"indigestion", "消化不良", "呕吐、食欲不振", "stomach_medicine", "gastroenteritis", 48, 2.0, 1.3, 1.2, 14, 1, 0, false},
    {"gastroenteritis", "肠胃炎", "严重腹泻、呕吐、脱水", "probiotics", {}, 0, 2.5, 1.8, 1.5, 10, 1, 1, false},
    {"hairball", "毛球症", "频繁干呕、食欲下降、便秘", "hairball_remedy", {}, 0, 1.5, 1.2, 1.0, 21, 1, 0, false},
    {"parasites", "肠道寄生虫", "腹泻、消瘦、营养不良", "dewormer", {}, 0, 2.0, 1.5, 1.5, 14, 2, 1, true},
    {"fleas", "跳蚤感染", "频繁抓挠、皮肤红点、烦躁不安", "flea_treatment", "skin_allergy", 96, 1.0, 2.0, 1.3, 30, 2, 0, true},
    {"ear_mites", "耳螨", "频繁甩头、耳道黑褐色分泌物、瘙痒", "ear_drops", {}, 0, 1.0, 1.8, 1.2, 21, 2, 1, true},
    {"skin_allergy", "皮肤过敏", "皮肤发红、瘙痒、局部脱毛", "skin_cream", "ringworm", 120, 1.0, 1.5, 1.0, 30, 3, 0, false},
    {"ringworm", "猫癣", "圆形脱毛区、边缘发红、皮屑、传染性强", "antifungal_cream", {}, 0, 1.0, 1.8, 1.3, 30, 3, 1, true},
    {"toothache", "牙疼", "吃东西疼痛、流口水", "dental_treat", "stomatitis", 96, 1.8, 1.5, 1.0, 21, 4, 0, false},
    {"stomatitis", "口腔炎", "牙龈红肿出血、口臭严重、拒食", "oral_gel", {}, 0, 3.0, 2.0, 1.5, 10, 4, 2, false},
    {"urinary_infection", "泌尿道感染", "尿频、尿痛、尿中带血", "urinary_medicine", "kidney_stones", 72, 1.3, 2.0, 1.5, 10, 5, 1, false},
    {"kidney_stones", "肾结石", "尿闭、疼痛嚎叫、精神萎靡", "kidney_medicine", {}, 0, 1.5, 2.5, 2.0, 5, 5, 2, false},
    {"depression", "抑郁", "不爱动、食欲下降、对玩耍无兴趣", "mood_stabilizer", {}, 0, 1.5, 2.5, 1.0, 14, 6, 1, false},
    {"anxiety", "焦虑症", "过度舔毛、躲藏、对声音敏感", "calming_treats", "depression", 120, 1.3, 1.8, 1.5, 30, 6, 0, false},
    {"cat_plague", "猫瘟", "高烧、剧烈呕吐、血便、白细胞骤降", "plague_serum", {}, 0, 3.0, 3.0, 3.0, 4, 7, 3, true},
    {"calicivirus", "猫杯状病毒", "口腔溃疡、流涎、轻微呼吸道症状", "immune_booster", {}, 0, 2.0, 2.0, 1.8, 7, 7, 2, true},
    {"fatigue", "疲劳症", "嗜睡、精力不足、反应迟钝", "vitamin", {}, 0, 1.0, 1.2, 2.0, 30, 8, 0, false},
    {"obesity", "肥胖症", "体重超标、行动迟缓、容易气喘", "diet_food", {}, 0, 0.5, 1.0, 1.8, 60, 8, 0, false},
    {"malnutrition", "营养不良", "消瘦、毛发粗糙无光泽、免疫力低", "nutrition_supplement", {}, 0, 2.0, 1.5, 1.8, 14, 8, 1, false},
    {"conjunctivitis", "结膜炎", "眼睛红肿、流泪、眼部分泌物增多", "eye_drops", {}, 0, 1.0, 1.5, 1.0, 21, 9, 0, true},
}};

}  // namespace

std::span<const IllnessInfo> illness_catalog() { return kIllnesses; }

const IllnessInfo* find_illness(std::string_view id) {
  for (const auto& i : kIllnesses)
    if (i.id == id) return &i;
  return nullptr;
}

std::string_view illness_display_name(std::string_view id) {
  const auto* i = find_illness(id);
  return i ? i->name : std::string_view("未知疾病");
}

std::vector<std::string> illness_names_of_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.emplace_back(illness_display_name(id));
  return out;
}

std::string_view severity_word(int severity) {
  switch (severity) {
    case 1: return "（中度）";
    case 2: return "（严重）";
    case 3: return "（危急！）";
    default: return "";
  }
}

ps::IllnessText illness_text(std::string_view id) {
  ps::IllnessText t;
  if (const auto* i = find_illness(id)) {
    t.name = std::string(i->name);
    t.severity = i->severity;
    t.symptoms = std::string(i->symptoms);
  }
  return t;
}

}  // namespace purrnest
