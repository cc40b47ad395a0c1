/*
 * Decides when cats fall ill, get worse, infect each other and recover. The roll functions take
 * the environment and a snapshot of the cat, draw from env.rng() and return illness ids or
 * IllnessChange records without touching the database; the functions that take a connection store
 * those results. Odds are built from a base chance, a weight for the cat's condition and a final
 * chance_roll. Because rolls work on snapshots, changes made during a pass do not influence that
 * pass, and callers need to load cats afresh before the next one.
 */
#include "purrnest/illness.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "purrnest/care_common.hpp"
#include "purrnest/items.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest {

namespace ps = purrnest_store;

namespace {

// The last three values of a row are category, severity and contagious. Category indexes the
// ten-column personality tables and selects the season factor; severity selects the contagion
// rate. An evolution target comes with the hours before it can happen, as in cold to cat_flu after
// 72, and an empty target with 0 means none. Every cure item occurs once, so one medicine matches
// one illness. A new row also has to raise the array size.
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

// Returns a pointer into the static table, valid for the whole program, or null for an unknown id.
const IllnessInfo* find_illness(std::string_view id) {
  for (const auto& i : kIllnesses)
    if (i.id == id) return &i;
  return nullptr;
}

// Stored ids may be absent from the table; they get a generic name so that messages can still be
// built.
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

// An unknown id returns the default-constructed text.
ps::IllnessText illness_text(std::string_view id) {
  ps::IllnessText t;
  if (const auto* i = find_illness(id)) {
    t.name = std::string(i->name);
    t.severity = i->severity;
    t.symptoms = std::string(i->symptoms);
  }
  return t;
}

// ---- rules -------------------------------------------------------------------------------------

namespace {

unsigned game_utc_month(const ps::GameEnv& env) {
  const std::string d = env.utc_date();  // "%Y-%m-%d"
  // Takes the two digits after the year: "2026-03-10" gives "03" and so 3. A date too short to
  // hold a month counts as January.
  return d.size() >= 7 ? static_cast<unsigned>(std::stoi(d.substr(5, 2))) : 1;
}

double illness_personality_factor(std::string_view personality, int category) {
  static constexpr double playful[10] = {1.0, 1.0, 1.4, 1.3, 1.0, 1.0, 0.5, 1.0, 0.6, 1.0};
  static constexpr double curious[10] = {0.8, 1.3, 1.3, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  static constexpr double gentle[10] = {0.9, 0.9, 0.7, 0.9, 0.9, 0.9, 1.4, 0.7, 0.9, 0.9};
  static constexpr double lazy[10] = {1.0, 1.0, 0.7, 1.0, 1.0, 1.0, 0.6, 1.0, 1.5, 1.0};
  static constexpr double wild[10] = {1.2, 1.0, 1.6, 1.4, 1.0, 1.0, 0.3, 1.3, 1.0, 1.0};
  // Checked before indexing, since the tables have exactly ten columns. A category outside them,
  // like an unlisted personality, leaves the weight unchanged.
  if (category < 0 || category > 9) return 1.0;
  if (personality == "playful") return playful[category];
  if (personality == "curious") return curious[category];
  if (personality == "gentle") return gentle[category];
  if (personality == "lazy") return lazy[category];
  if (personality == "wild") return wild[category];
  return 1.0;
}

// Multiplies the onset weight by the time of year: category 0, for example, gets 1.3 in spring,
// 1.8 in winter and no change otherwise.
double season_factor(unsigned month, int category) {
  switch (month) {
    case 3: case 4: case 5: return category == 0 ? 1.3 : 1.0;
    case 6: case 7: case 8:
      if (category == 2) return 1.6;
      if (category == 3) return 1.4;
      if (category == 7 || category == 9) return 1.3;
      return 1.0;
    case 9: case 10: case 11: return category == 1 ? 1.2 : 1.0;
    default:  // December to February
      if (category == 0) return 1.8;
      if (category == 6) return 1.3;
      return 1.0;
  }
}

double co_illness_factor(std::string_view has, std::string_view candidate) {
  // Having cat_plague raises every other illness alike, so it is settled before the pair table.
  if (has == "cat_plague") return 1.5;
  struct Pair { std::string_view has, candidate; double factor; };
  // Pairs are directed: a cold triples the weight of cat_flu, but cat_flu does nothing for a cold.
  // Anxiety and depression feed each other because both directions are listed.
  static constexpr Pair pairs[] = {
      {"cold", "cat_flu", 3.0},           {"malnutrition", "cat_flu", 3.0},
      {"malnutrition", "cold", 2.0},      {"fleas", "ringworm", 2.0},
      {"fleas", "skin_allergy", 2.0},     {"anxiety", "hairball", 2.0},
      {"anxiety", "depression", 1.8},     {"depression", "anxiety", 1.8},
      {"obesity", "asthma", 1.8},         {"obesity", "urinary_infection", 1.8},
      {"stomatitis", "malnutrition", 2.0}, {"cat_flu", "conjunctivitis", 2.5},
      {"parasites", "malnutrition", 2.5}, {"indigestion", "gastroenteritis", 2.5},
      {"urinary_infection", "kidney_stones", 2.5},
  };
  for (const auto& p : pairs)
    if (p.has == has && p.candidate == candidate) return p.factor;
  return 1.0;
}

// base is the chance of one roll before the cat's weight is applied, and when is tested against
// the snapshot.
struct Candidate {
  std::string_view id;
  double base;
  bool (*when)(const ps::PurrnestCat&);
};

// The first candidate, in order, whose condition holds, that the cat lacks and whose roll succeeds.
std::optional<std::string> walk_candidates(const ps::GameEnv& env, const ps::PurrnestCat& cat,
                                           std::span<const Candidate> candidates) {
  for (const auto& c : candidates) {
    // A skipped candidate uses no random number, so the cat's stats also decide how many numbers a
    // walk consumes.
    if (!c.when(cat) || ps::cat_has_illness(cat, c.id)) continue;
    // Order affects the odds, since a candidate is reached only after the earlier ones failed. At
    // weight 1, toothache after indigestion has 0.96 · 0.03 = 0.0288 instead of 0.03. An immune
    // cat has weight 0 and cannot succeed here.
    if (chance_roll(c.base * illness_onset_weight(env, cat, c.id), env.rng().unit())) return std::string(c.id);
  }
  return std::nullopt;
}

bool always(const ps::PurrnestCat&) { return true; }

// A high hunger value means a well-fed cat: overfeeding illnesses need more than 80 or 90, while
// the low-hunger conditions further down stand for starvation.
constexpr Candidate kFeedCandidates[] = {
    {"indigestion", 0.04, always},
    {"toothache", 0.03, [](const ps::PurrnestCat& c) { return c.hunger > 80; }},
    {"obesity", 0.02, [](const ps::PurrnestCat& c) { return c.hunger > 80; }},
    {"gastroenteritis", 0.02, [](const ps::PurrnestCat& c) { return c.hunger > 90; }},
    {"hairball", 0.02, always},
};
constexpr Candidate kPlayCandidates[] = {
    {"parasites", 0.03, always},
    {"fleas", 0.025, always},
    {"skin_allergy", 0.02, always},
    {"ringworm", 0.015, always},
    {"asthma", 0.02, [](const ps::PurrnestCat& c) { return c.energy < 20; }},
    {"conjunctivitis", 0.015, always},
};
// Conditions overlap, so a cat in a bad state faces many rolls in one walk. With all three stats
// below 10, most rows apply, and cat_plague is reached only if the rows before it fail. The rows
// marked always leave even a well-kept cat a small risk.
constexpr Candidate kStatCandidates[] = {
    {"cold", 0.12, [](const ps::PurrnestCat& c) { return c.hunger < 20; }},
    {"malnutrition", 0.08, [](const ps::PurrnestCat& c) { return c.hunger < 20; }},
    {"depression", 0.1, [](const ps::PurrnestCat& c) { return c.happiness < 15; }},
    {"anxiety", 0.06, [](const ps::PurrnestCat& c) { return c.happiness < 15; }},
    {"fatigue", 0.1, [](const ps::PurrnestCat& c) { return c.energy < 10 && c.is_active; }},
    {"conjunctivitis", 0.06, [](const ps::PurrnestCat& c) { return c.happiness < 30 && c.is_active; }},
    {"cat_flu", 0.04, [](const ps::PurrnestCat& c) { return c.hunger < 15 && c.energy < 15; }},
    {"calicivirus", 0.03, [](const ps::PurrnestCat& c) { return c.hunger < 15 && c.energy < 15; }},
    {"cat_plague", 0.02, [](const ps::PurrnestCat& c) { return c.happiness < 10 && c.hunger < 10 && c.energy < 10; }},
    {"urinary_infection", 0.04, [](const ps::PurrnestCat& c) { return c.hunger < 30; }},
    {"kidney_stones", 0.02, [](const ps::PurrnestCat& c) { return c.hunger < 15; }},
    {"stomatitis", 0.03, [](const ps::PurrnestCat& c) { return c.hunger < 10; }},
    {"skin_allergy", 0.05, [](const ps::PurrnestCat& c) { return c.hunger < 25 && c.happiness < 25; }},
    {"toothache", 0.04, [](const ps::PurrnestCat& c) { return c.hunger > 90; }},
    {"ear_mites", 0.015, always},
    {"obesity", 0.02, [](const ps::PurrnestCat& c) { return c.hunger > 85; }},
    {"hairball", 0.01, always},
};

// The share of a contagion roll that gets past the target's defences.
double exposure(const ps::GameEnv& env, const ps::PurrnestCat& target) {
  // With resistance 0.285 the exposure is 0.715, and a recent checkup lowers it to 0.465. The cap
  // of 0.95 leaves at least 5 percent, so no defence short of immunity blocks a contagion
  // completely.
  const double r = illness_resistance(target.rarity, target.affection, target.hunger, target.energy,
                                      ps::count_cat_illnesses(target));
  return 1.0 - std::min(r + health_check_protection(env, target), 0.95);
}

bool can_catch(const ps::GameEnv& env, const ps::PurrnestCat& target, std::string_view id) {
  // A cat that already has three illnesses catches nothing more, the same limit that the onset
  // rolls apply.
  return !ps::cat_has_illness(target, id) && ps::count_cat_illnesses(target) <= 2 &&
         !is_immune_to_illness(env, id, target.illness_since);
}

// Negative hours give no rolls, and a long absence is cut to kMaxHourlyRolls, which bounds the
// work and the illnesses one catch-up can cause.
std::int64_t clamp_rolls(std::int64_t rolls) { return std::clamp<std::int64_t>(rolls, 0, kMaxHourlyRolls); }

void start_changes(ps::Conn& c, const std::vector<IllnessChange>& changes,
                   std::initializer_list<const ps::PurrnestCat*> cats) {
  // Each change is matched to its cat by id, because start_illness needs the cat itself; a change
  // for a cat outside the list is dropped.
  for (const auto& ch : changes)
    for (const auto* cat : cats)
      if (cat->id == ch.cat_id) ps::start_illness(c, *cat, ch.to, illness_text(ch.to));
}

}  // namespace

bool chance_roll(double x, double u) {
  // The chance is held in whole thousandths: 0.06 becomes 60 and succeeds for u below 0.06. The
  // limit of 999 keeps even a chance above 1 from being certain, and a tiny chance can become 0.
  const double n = std::clamp<double>(static_cast<double>(ps::round_i64(x * 1000.0)), 0.0, 999.0);
  return u * 1000.0 < n;
}

double illness_resistance(std::string_view rarity, std::int32_t affection, std::int32_t hunger, std::int32_t energy,
                          std::size_t illness_count) {
  // Also the value for common cats and for any rarity text not listed below.
  double base = 0.1;
  if (rarity == "uncommon") base = 0.2;
  else if (rarity == "rare") base = 0.3;
  else if (rarity == "epic") base = 0.4;
  else if (rarity == "legendary") base = 0.55;
  else if (rarity == "mythic") base = 0.7;
  // affection / 100 is an integer division, so 250 counts as 2 steps. A rare cat with affection
  // 250, hunger 80, energy 60 and one illness gets 0.3 + 0.06 + 0.12 + 0.06 - 0.12 = 0.42. Without
  // the clamp, a mythic cat at full stats would reach 1.25.
  const double r = base + static_cast<double>(std::min(affection / 100, 10)) * 0.03 + (hunger / 100.0) * 0.15 +
                   (energy / 100.0) * 0.1 - 0.12 * static_cast<double>(illness_count);
  return std::clamp(r, 0.0, 0.95);
}

bool is_immune_to_illness(const ps::GameEnv& env, std::string_view id, const std::optional<std::string>& since) {
  // One preventive covers a fixed group of illnesses for 72 hours. Its record is looked up in the
  // same since text that holds the illness start times, so code that rewrites that text must keep
  // these entries.
  if (id == "fleas" || id == "ear_mites" || id == "ringworm")
    return ps::has_recent_prevention(env, since, "flea_prevention", 72);
  if (id == "cat_flu" || id == "cat_plague" || id == "calicivirus")
    return ps::has_recent_prevention(env, since, "cat_vaccine", 72);
  return false;
}

double health_check_protection(const ps::GameEnv& env, const ps::PurrnestCat& cat) {
  return ps::has_recent_prevention(env, cat.illness_since, "health_checkup", 48) ? 0.25 : 0.0;
}

// Multiplies independent factors into one weight for a candidate's base chance. A healthy cat at
// stage 2 with resistance 0.285 and no personality effect has 0.715 · 1.3 = 0.9295 for a cold in
// March, which turns the base of 0.12 into about 0.112.
double illness_onset_weight(const ps::GameEnv& env, const ps::PurrnestCat& cat, std::string_view id) {
  // Tested first, so immunity holds whatever the other factors are.
  if (is_immune_to_illness(env, id, cat.illness_since)) return 0.0;
  const IllnessInfo* info = find_illness(id);
  // Without a table row there is no category, and the base chance applies unweighted.
  if (!info) return 1.0;
  static constexpr double stage_factor[5] = {2.0, 1.3, 1.0, 0.9, 1.6};
  // Keeps the index within the five stage factors.
  const int stage = std::clamp(ps::cat_growth_stage(env, cat.obtained_at), 0, 4);
  const auto has = ps::parse_illness_list(cat.illness);
  const double n = static_cast<double>(has.size());
  const double resistance = illness_resistance(cat.rarity, cat.affection, cat.hunger, cat.energy, has.size());
  // Existing illnesses work in both directions: each lowers resistance by 0.12, yet the divisor
  // damps new ones, so two illnesses halve the weight.
  double w = stage_factor[stage] * (1.0 / (0.5 * n + 1.0)) *
             (1.0 - std::min(resistance + health_check_protection(env, cat), 0.95)) *
             illness_personality_factor(cat.personality, info->category) * season_factor(game_utc_month(env), info->category);
  // Factors multiply over all current illnesses: a cat with both a cold and malnutrition has 3 · 3
  // = 9 times the weight for cat_flu.
  for (const auto& h : has) w *= co_illness_factor(h, id);
  if (cat.is_neutered) w *= 0.7;
  return w;
}

std::optional<std::string> random_illness_for_onset(const ps::GameEnv& env, const ps::PurrnestCat& cat,
                                                    std::string_view action) {
  // Three illnesses are the limit for new onsets. Actions other than feed and play cause none.
  if (cat.is_dead || ps::count_cat_illnesses(cat) > 2) return std::nullopt;
  if (action == "feed") return walk_candidates(env, cat, kFeedCandidates);
  if (action == "play") return walk_candidates(env, cat, kPlayCandidates);
  return std::nullopt;
}

std::optional<std::string> roll_stat_onset(const ps::GameEnv& env, const ps::PurrnestCat& cat, std::int64_t rolls) {
  if (cat.is_dead || ps::count_cat_illnesses(cat) > 2) return std::nullopt;
  // Each elapsed hour repeats the whole walk, and the first success ends the call, so one catch-up
  // brings at most one new illness. All hours are judged by the same stats.
  for (std::int64_t i = 0; i < clamp_rolls(rolls); ++i)
    if (auto id = walk_candidates(env, cat, kStatCandidates)) return id;
  return std::nullopt;
}

std::vector<IllnessChange> evolution_rolls(const ps::GameEnv& env, const ps::PurrnestCat& cat, std::int64_t rolls) {
  std::vector<IllnessChange> out;
  const auto list = ps::parse_illness_list(cat.illness);
  const auto times = ps::parse_illness_times(cat.illness_since);
  const std::int64_t n = clamp_rolls(rolls);
  for (const auto& id : list) {
    const IllnessInfo* info = find_illness(id);
    if (!info || !info->evolves_to || info->evolve_hours <= 0) continue;
    // Tested on the snapshot: fleas do not become skin_allergy while the cat has that too, even if
    // the allergy turns into ringworm in this same pass. A cat with three illnesses does not
    // evolve any of them.
    if (ps::cat_has_illness(cat, *info->evolves_to) || list.size() > 2) continue;
    // Without a readable start time the age is unknown, so the illness stays as it is.
    auto t = std::ranges::find_if(times, [&](const ps::IllnessTime& p) { return p.first == id; });
    if (t == times.end()) continue;
    const auto since = core::parse_rfc3339(t->second);
    if (!since) continue;
    const std::int64_t h_now = std::chrono::duration_cast<std::chrono::seconds>(env.now() - *since).count() / 3600;
    // One roll for each hour that elapsed since the last update, at the age the illness had then.
    for (std::int64_t i = n - 1; i >= 0; --i) {
      // Goes from the oldest missed hour to the present. With h_now = 75 and n = 3 the ages are
      // 73, 74 and 75; for a cold, which needs 72, the chances are 0.35, 0.40 and 0.45. Hours
      // before the threshold draw no number, and ten hours past it the chance stops at 0.8.
      const std::int64_t h = h_now - i;
      if (h < info->evolve_hours) continue;
      const double p = std::min(0.3 + 0.05 * static_cast<double>(h - info->evolve_hours), 0.8);
      if (env.rng().unit() < p) {
        out.push_back({cat.id, id, std::string(*info->evolves_to)});
        // An illness evolves once, so its remaining hours are not rolled.
        break;
      }
    }
  }
  return out;
}

void evolve_illnesses(ps::Conn& c, const ps::PurrnestCat& cat, std::int64_t rolls) {
  // All changes are decided before the first write. Results of the writes are discarded, so a
  // failed one does not stop the changes that follow.
  for (const auto& ch : evolution_rolls(c.env, cat, rolls)) {
    (void)ps::remove_cat_illness(c, cat.id, ch.from);
    (void)ps::add_cat_illness(c, cat.id, ch.to);
    (void)ps::append_diary_entry(c, cat.id, cat.name, "illness_evolved",
                                 fmt::format("{} 的{}恶化成了{}！情况更加严重了", cat.name,
                                             illness_display_name(ch.from), illness_display_name(ch.to)));
  }
}

std::vector<IllnessChange> contagion_between(const ps::GameEnv& env, const ps::PurrnestCat& a,
                                             const ps::PurrnestCat& b) {
  // Indexed by severity. These rates belong to a single meeting and are higher than the hourly
  // ones in contagion_among_active.
  static constexpr double base[4] = {0.08, 0.12, 0.20, 0.35};
  std::vector<IllnessChange> out;
  auto pass = [&](const ps::PurrnestCat& from, const ps::PurrnestCat& to) {
    for (const auto& id : ps::parse_illness_list(from.illness)) {
      const IllnessInfo* info = find_illness(id);
      if (!info || !info->contagious || !can_catch(env, to, id)) continue;
      // For severity 2 and an exposure of 0.65 the chance is 0.20 · 0.65 = 0.13. The empty from
      // field marks an infection, as opposed to an evolution.
      if (chance_roll(exposure(env, to) * base[std::min<int>(info->severity, 3)], env.rng().unit()))
        out.push_back({to.id, {}, id});
    }
  };
  // Both directions use the cats as they were before the meeting, so an illness caught in the
  // first pass is not handed back in the second.
  pass(a, b);
  pass(b, a);
  return out;
}

void spread_illness(ps::Conn& c, const ps::PurrnestCat& a, const ps::PurrnestCat& b) {
  // The rolls are complete before anything is stored, and both cats are passed because either can
  // be the one infected.
  start_changes(c, contagion_between(c.env, a, b), {&a, &b});
}

std::vector<IllnessChange> contagion_among_active(const ps::GameEnv& env, const ps::PurrnestCat& source,
                                                  const std::vector<ps::PurrnestCat>& all, std::int64_t rolls) {
  static constexpr double base[4] = {0.03, 0.05, 0.08, 0.15};
  std::vector<IllnessChange> out;
  // An inactive source infects no one, and inactive or dead targets are skipped below.
  if (!source.is_active) return out;
  const std::int64_t n = clamp_rolls(rolls);
  for (const auto& id : ps::parse_illness_list(source.illness)) {
    const IllnessInfo* info = find_illness(id);
    if (!info || !info->contagious) continue;
    for (const auto& target : all) {
      if (target.id == source.id || target.is_dead || !target.is_active || !can_catch(env, target, id)) continue;
      // Fixed for all hours, as the target's snapshot does not change. An exposure of 0.5 at
      // severity 2 gives 0.04 an hour, or about 18 percent over five rolls.
      const double chance = exposure(env, target) * base[std::min<int>(info->severity, 3)];
      for (std::int64_t i = 0; i < n; ++i) {
        if (chance_roll(chance, env.rng().unit())) {
          out.push_back({target.id, {}, id});
          // A target catches a given illness once; the next target starts its own series of rolls.
          break;
        }
      }
    }
  }
  return out;
}

void spread_illness_among_active_cats(ps::Conn& c, const ps::PurrnestCat& source,
                                      const std::vector<ps::PurrnestCat>& all, std::int64_t rolls) {
  for (const auto& ch : contagion_among_active(c.env, source, all, rolls)) {
    // The changes carry only ids, so the target is looked up again in the list the rolls were made
    // from.
    auto target = std::ranges::find_if(all, [&](const ps::PurrnestCat& t) { return t.id == ch.cat_id; });
    if (target != all.end()) ps::start_illness(c, *target, ch.to, illness_text(ch.to));
  }
}

// ---- command -----------------------------------------------------------------------------------

core::Result<ps::PurrnestCat> cure_cat(const CureCatInput& input) {
  // The order protects the player's stock: a dead or healthy cat and an unsuitable medicine are
  // refused before any item is consumed.
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestCat> {
    ZV_TRY(cat, ps::load_cat(c, input.cat_id));
    if (cat->is_dead) return core::fail("猫咪已经去世了");
    const auto list = ps::parse_illness_list(cat->illness);
    if (list.empty()) return core::fail("猫咪没有生病");
    // Picks the first current illness this item cures; others stay, since one dose treats one
    // illness.
    auto cured = std::ranges::find_if(list, [&](const std::string& id) {
      const IllnessInfo* i = find_illness(id);
      return i && i->cure_item == input.item_id;
    });
    // The refusal lists every current illness with its medicine. An illness missing from the table
    // and a medicine missing from the item catalogue each get a generic word, so the message is
    // still complete.
    if (cured == list.end()) {
      std::vector<std::string> parts;
      for (const auto& id : list) {
        const IllnessInfo* i = find_illness(id);
        const ItemInfo* cure = i ? find_item(i->cure_item) : nullptr;
        const std::string_view need = !i ? "未知药品" : cure ? cure->name : "药品";
        parts.push_back(fmt::format("{}(需要{})", illness_display_name(id), need));
      }
      return core::fail(fmt::format("该药品无法治疗当前疾病。当前疾病: {}", core::join(parts, "、")));
    }
    ZV_TRY(taken, ps::consume_inventory_item(c, input.item_id));
    // A false value means that none was in stock, which is a refusal of its own and not a database
    // error.
    if (!*taken) {
      const ItemInfo* item = find_item(input.item_id);
      return core::fail(fmt::format("没有 {} 了", item ? item->name : std::string_view("药品")));
    }
    const std::string cured_id = *cured;
    ZV_CHECK(ps::remove_cat_illness(c, cat->id, cured_id));
    // Affection stops at 1000, so a gentle cat at 995 gains 5 instead of 15. Hunger, happiness and
    // energy are passed on as loaded.
    const std::int32_t affection = std::min(cat->affection + (cat->personality == "gentle" ? 15 : 10), 1000);
    ZV_TRY(updated, ps::update_cat_stats(c, cat->id, cat->hunger, cat->happiness, cat->energy, affection));
    // Parsed from the cat returned after the removal; the earlier list still contains the cured
    // illness.
    const auto left = ps::parse_illness_list(updated->illness);
    const std::string message =
        left.empty() ? fmt::format("{} 的{}治好了！猫咪完全康复了", updated->name, illness_display_name(cured_id))
                     : fmt::format("{} 的{}治好了！但还有: {}", updated->name, illness_display_name(cured_id),
                                   core::join(illness_names_of_ids(left), "、"));
    (void)ps::append_diary_entry(c, updated->id, updated->name, "illness_cured", message);
    // Reached only after a successful cure, so refused attempts do not count towards the
    // challenge.
    ps::advance_weekly_challenge(c, "cure_cat", 1);
    return *updated;
  });
}

}  // namespace purrnest
