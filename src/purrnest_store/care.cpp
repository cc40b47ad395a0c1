/*
 * Runs the SQL behind items, affection, illness, death, revival and growth stages, and works out
 * moods and stages from plain numbers and times. Illness state lives in two text columns that are
 * parsed, edited in memory and written back whole: illness holds a JSON array of ids,
 * illness_since an array of id and time pairs. Prevention records share illness_since under
 * prefixed keys, so code that rewrites or clears that column touches them too. Database errors go
 * back to the caller with a label from db_fail, while diary writes are best effort and their
 * results are dropped.
 */
#include "purrnest_store/care.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/json.hpp"
#include "core/time.hpp"
#include "purrnest_store/diary.hpp"

namespace purrnest_store {

core::Result<std::vector<InventoryEntry>> list_inventory(Conn& c) {
  // An equipped item stays listed after its last unit is used up, hence the second condition.
  auto st = c.db.prepare("SELECT item_id, item_type, quantity, equipped FROM purrnest_inventory WHERE quantity > 0 OR equipped = 1");
  if (!st) return db_fail("准备查询", st.error());
  std::vector<InventoryEntry> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail("查询", row.error());
    if (!*row) break;
    auto id = col_text(*st, 0);
    auto type = col_text(*st, 1);
    auto qty = col_i32(*st, 2);
    if (!id) return db_fail("读取结果", id.error());
    if (!type) return db_fail("读取结果", type.error());
    if (!qty) return db_fail("读取结果", qty.error());
    // Unlike the three columns above, a flag that cannot be read does not fail the listing: the
    // item just shows as not equipped.
    auto equipped = col_i64(*st, 3);
    out.push_back({std::move(*id), std::move(*type), *qty, equipped && *equipped != 0});
  }
  return out;
}

core::Result<bool> consume_inventory_item(Conn& c, std::string_view item_id) {
  auto qty = query_int(c.db, "SELECT quantity FROM purrnest_inventory WHERE item_id = ?1", item_id);
  // Whatever keeps the quantity from being read ends as false here, the same answer as an empty
  // stock.
  if (!qty || *qty < 1) return false;
  // The quantity test is repeated inside the UPDATE, so the count cannot drop below 0 even if the
  // row changed after the read above.
  if (auto st = run(c.db, "UPDATE purrnest_inventory SET quantity = quantity - 1 WHERE item_id = ?1 AND quantity >= 1",
                    item_id);
      !st) {
    return db_fail("使用物品", st.error());
  }
  // changes() reports on the latest write of this connection, so no other statement may run in
  // between. With 1 unit left the UPDATE matches, leaves 0 and gives true; with no matching row it
  // gives false.
  return c.db.changes() == 1;
}

// An upsert keyed on item_id, which therefore has to be unique in the table. For an existing row
// the quantity is added, so 3 stored plus 2 gives 5, and the stored item_type stays as it was.
core::Status add_inventory_item(Conn& c, std::string_view item_id, std::string_view item_type, std::int32_t quantity) {
  if (auto st = run(c.db,
                    "INSERT INTO purrnest_inventory (item_id, item_type, quantity) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT(item_id) DO UPDATE SET quantity = quantity + ?3",
                    item_id, item_type, quantity);
      !st) {
    return db_fail("添加物品", st.error());
  }
  return core::ok();
}

core::Result<std::vector<FarmStockEntry>> list_farm_inventory(Conn& c) {
  auto st = c.db.prepare("SELECT item_id, quantity FROM purrnest_farm_inventory WHERE quantity > 0 ORDER BY item_id");
  if (!st) return db_fail("准备农产品查询", st.error());
  std::vector<FarmStockEntry> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail("查询农产品", row.error());
    if (!*row) break;
    auto id = col_text(*st, 0);
    auto qty = col_i32(*st, 1);
    if (!id) return db_fail("读取农产品", id.error());
    if (!qty) return db_fail("读取农产品", qty.error());
    out.push_back({std::move(*id), *qty});
  }
  return out;
}

core::Status add_cat_affection(Conn& c, std::string_view cat_id) {
  // The cap is applied inside the statement, so no earlier read is needed: 999 becomes MIN(1001,
  // 1000) = 1000.
  if (auto st = run(c.db, "UPDATE purrnest_cats SET affection = MIN(affection + ?2, 1000) WHERE id = ?1", cat_id, 2);
      !st) {
    return db_fail("增加亲密度", st.error());
  }
  return core::ok();
}

// The first matching test wins, so the order carries meaning. With all three stats at 5 the cat is
// "angry" although its energy alone would make it "exhausted". Stats of 70, 60 and 80 add up to
// 210 and give "happy", while 90, 50 and 100 add up to more but miss the happiness floor of 60 and
// give "content".
std::string_view cat_mood(std::int32_t hunger, std::int32_t happiness, std::int32_t energy) {
  // Summed in 64 bits so that large inputs cannot overflow.
  const std::int64_t sum = std::int64_t{hunger} + happiness + energy;
  if (hunger <= 10 && happiness <= 10) return "angry";
  if (energy <= 10) return "exhausted";
  if (hunger <= 20 || happiness <= 20) return "sad";
  if (sum < 120) return "neutral";
  if (sum >= 210 && happiness >= 60) return "happy";
  return "content";
}

// Expects two snapshots of the same cat, taken before and after the change. A rise over several
// levels writes a single line that names the last one.
void cat_mood_diary_event(Conn& c, const PurrnestCat& before, const PurrnestCat& after) {
  const int old_level = before.affection / 100;
  // One level is 100 points, and the new level stops at 10. Going from 195 to 205 is level 1 to 2
  // and writes a line; staying at 1000 compares 10 with 10 and writes none.
  const int new_level = std::min(after.affection / 100, 10);
  if (old_level < new_level) {
    const std::string_view p = after.personality;
    std::string text;
    if (p == "wild") text = fmt::format("狂野的 {} 霸气地冲到了 Lv.{}!", after.name, new_level);
    else if (p == "gentle") text = fmt::format("温柔的 {} 安静地成长到了 Lv.{}，轻轻蹭了蹭你", after.name, new_level);
    else if (p == "playful") text = fmt::format("活泼的 {} 兴奋地跳到了 Lv.{}!", after.name, new_level);
    else if (p == "curious") text = fmt::format("好奇的 {} 探索到了 Lv.{} 的新境界!", after.name, new_level);
    else if (p == "lazy") text = fmt::format("懒懒的 {} 终于升到了 Lv.{}，它打了个呵欠表示知道了", after.name, new_level);
    else text = fmt::format("{} 升到了 Lv.{}", after.name, new_level);
    (void)append_diary_entry(c, after.id, after.name, "level_up", text);
  }
  const auto was = cat_mood(before.hunger, before.happiness, before.energy);
  const auto now = cat_mood(after.hunger, after.happiness, after.energy);
  // Coming from "neutral" or "content" is not worth a line; the cat must have been in one of the
  // three bad moods.
  if (now == "happy" && (was == "exhausted" || was == "angry" || was == "sad")) {
    (void)append_diary_entry(c, after.id, after.name, "mood_happy", fmt::format("{} 终于开心起来了!", after.name));
  }
}

// ---- illness ---------------------------------------------------------------------------------

std::vector<std::string> parse_illness_list(const std::optional<std::string>& value) {
  // NULL and the empty text both mean a healthy cat.
  if (!value || value->empty()) return {};
  if ((*value)[0] != '[') return {*value};  // the old form: one bare id
  auto json = core::parse_json(*value);
  // Text that looks like an array but does not parse is kept as a single id, so the cat still
  // counts as ill instead of silently recovering.
  if (!json || !json->is_array()) return {*value};
  std::vector<std::string> out;
  for (const auto& e : json->items()) {
    // One element that is not a string turns the whole text into a single id; the ids collected so
    // far are discarded.
    if (!e.is_string()) return {*value};
    out.push_back(e.as_string());
  }
  return out;
}

std::vector<IllnessTime> parse_illness_times(const std::optional<std::string>& value) {
  if (!value || value->empty()) return {};
  // The placeholder id lets the old time survive the next rewrite of the column as a pair.
  if ((*value)[0] != '[') return {{"unknown", *value}};  // the old form: one bare time
  auto json = core::parse_json(*value);
  // Malformed times are dropped, whereas parse_illness_list keeps malformed text as an id.
  if (!json || !json->is_array()) return {};
  std::vector<IllnessTime> out;
  for (const auto& e : json->items()) {
    // One bad pair empties the whole result, not just that entry.
    if (!e.is_array() || e.size() != 2 || !e.items()[0].is_string() || !e.items()[1].is_string()) return {};
    out.emplace_back(e.items()[0].as_string(), e.items()[1].as_string());
  }
  return out;
}

// An empty list becomes nullopt, which stores NULL rather than "[]", so a healthy cat has one
// written form. The output reads back through parse_illness_list.
std::optional<std::string> illness_list_to_json(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    core::append_json_quoted(out, list[i]);
  }
  return out + "]";
}

// Writes pairs as nested arrays, such as [["a","t1"],["b","t2"]], the shape parse_illness_times
// accepts. Empty gives nullopt here as well.
std::optional<std::string> illness_times_to_json(const std::vector<IllnessTime>& list) {
  if (list.empty()) return std::nullopt;
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += '[';
    core::append_json_quoted(out, list[i].first);
    out += ',';
    core::append_json_quoted(out, list[i].second);
    out += ']';
  }
  return out + "]";
}

bool cat_has_illness(const PurrnestCat& cat, std::string_view illness_id) {
  const auto list = parse_illness_list(cat.illness);
  return std::find(list.begin(), list.end(), illness_id) != list.end();
}

std::size_t count_cat_illnesses(const PurrnestCat& cat) { return parse_illness_list(cat.illness).size(); }

// Looks through the whole list instead of stopping at the first record of the item, so an expired
// record does not hide a newer one.
bool has_recent_prevention(const GameEnv& env, const std::optional<std::string>& illness_since,
                           std::string_view item_id, std::int64_t hours) {
  const std::string key = fmt::format("vaccine_{}", item_id);
  for (const auto& [id, time] : parse_illness_times(illness_since)) {
    if (id != key) continue;
    auto t = core::parse_rfc3339(time);
    // A record whose time does not parse proves nothing and is skipped.
    if (!t) continue;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(env.now() - *t).count();
    // Division drops the started hour. For a limit of 24, an age of 86399 seconds is 23 hours and
    // still recent, while 86400 seconds is 24 hours and no longer is.
    if (secs / 3600 < hours) return true;
  }
  return false;
}

namespace {

struct IllnessColumns {
  std::optional<std::string> illness, since;
};

core::Result<IllnessColumns> read_illness(Conn& c, std::string_view cat_id) {
  auto st = prepare_bound(c.db, "SELECT illness, illness_since FROM purrnest_cats WHERE id = ?1", cat_id);
  if (!st) return db_fail("读取猫咪疾病", st.error());
  auto row = st->step();
  if (!row) return db_fail("读取猫咪疾病", row.error());
  // An unknown cat is an error here, so adding or removing an illness reports it instead of
  // running an UPDATE that matches no row.
  if (!*row) return db_fail("读取猫咪疾病", no_rows_error());
  // A value of another kind reads as absent, like a bad text.
  auto a = col_opt_text(*st, 0);
  auto b = col_opt_text(*st, 1);
  return IllnessColumns{a ? *a : std::nullopt, b ? *b : std::nullopt};
}

}  // namespace

core::Status add_cat_illness(Conn& c, std::string_view cat_id, std::string_view illness_id) {
  ZV_TRY(cols, read_illness(c, cat_id));
  auto list = parse_illness_list(cols->illness);
  // An illness the cat already has is left alone, which keeps its first onset time.
  if (std::find(list.begin(), list.end(), illness_id) != list.end()) return core::ok();
  list.emplace_back(illness_id);
  auto times = parse_illness_times(cols->since);
  times.emplace_back(std::string(illness_id), c.env.now_text());
  // Both columns change in one statement, so ids and times cannot drift apart halfway. Old bare
  // values are rewritten as arrays on the way.
  if (auto st = run(c.db, "UPDATE purrnest_cats SET illness = ?1, illness_since = ?2 WHERE id = ?3",
                    illness_list_to_json(list), illness_times_to_json(times), cat_id);
      !st) {
    return db_fail("添加猫咪疾病", st.error());
  }
  return core::ok();
}

core::Status remove_cat_illness(Conn& c, std::string_view cat_id, std::string_view illness_id) {
  ZV_TRY(cols, read_illness(c, cat_id));
  auto list = parse_illness_list(cols->illness);
  std::erase(list, std::string(illness_id));
  auto times = parse_illness_times(cols->since);
  // Matches the exact id, so prevention records stay. With illness ["a"] and times for "a" and
  // "vaccine_x", removing "a" stores NULL for the list and keeps the "vaccine_x" pair.
  std::erase_if(times, [&](const IllnessTime& t) { return t.first == illness_id; });
  if (auto st = run(c.db, "UPDATE purrnest_cats SET illness = ?1, illness_since = ?2 WHERE id = ?3",
                    illness_list_to_json(list), illness_times_to_json(times), cat_id);
      !st) {
    return db_fail("移除猫咪疾病", st.error());
  }
  return core::ok();
}

// The onset line is written whatever the add returned, also for an illness the cat already has. A
// caller wanting one line per onset has to check cat_has_illness first.
void start_illness(Conn& c, const PurrnestCat& cat, std::string_view illness_id, const IllnessText& text) {
  (void)add_cat_illness(c, cat.id, illness_id);
  // Stays empty for a severity outside 1 to 3, and the line then carries no remark.
  std::string_view severity;
  if (text.severity == 1) severity = "（中度）";
  else if (text.severity == 2) severity = "（严重）";
  else if (text.severity == 3) severity = "（危急！）";
  (void)append_diary_entry(c, cat.id, cat.name, "illness_onset",
                           fmt::format("{} 生病了: {}{}！{}。请尽快治疗", cat.name, text.name, severity, text.symptoms));
}

// Passing nullopt stores NULL and so ends the danger state. An id that matches no row still
// returns ok.
core::Status set_cat_danger_since(Conn& c, std::string_view cat_id, const std::optional<std::string>& since) {
  if (auto st = run(c.db, "UPDATE purrnest_cats SET danger_since = ?1 WHERE id = ?2", since, cat_id); !st) {
    return db_fail("更新危险状态", st.error());
  }
  return core::ok();
}

// Death also deactivates the cat and ends its danger state in the same statement. The illness
// columns are left untouched until revive_cat_row clears them.
core::Status mark_cat_dead(Conn& c, std::string_view cat_id, std::string_view cause) {
  if (auto st = run(c.db,
                    "UPDATE purrnest_cats SET is_dead = 1, dead_at = ?1, death_cause = ?2, is_active = 0, "
                    "danger_since = NULL WHERE id = ?3",
                    c.env.now_text(), cause, cat_id);
      !st) {
    return db_fail("猫咪死亡记录", st.error());
  }
  return core::ok();
}

// Since mark_cat_dead cleared is_active and nothing here sets it again, a cat that died that way
// comes back inactive. Clearing illness_since also discards its prevention records. In the partial
// case affection is halved with integer division, so 305 becomes 152.
core::Result<PurrnestCat> revive_cat_row(Conn& c, std::string_view cat_id, bool full) {
  auto st = full ? run(c.db,
                       "UPDATE purrnest_cats SET is_dead = 0, dead_at = NULL, death_cause = NULL, danger_since = NULL, "
                       "illness = NULL, illness_since = NULL, hunger = 80, happiness = 80, energy = 100 WHERE id = ?1",
                       cat_id)
                 : run(c.db,
                       "UPDATE purrnest_cats SET is_dead = 0, dead_at = NULL, death_cause = NULL, danger_since = NULL, "
                       "illness = NULL, illness_since = NULL, hunger = 50, happiness = 50, energy = 50, "
                       "affection = MAX(affection / 2, 0) WHERE id = ?1",
                       cat_id);
  if (!st) return db_fail("复活猫咪", st.error());
  // The UPDATE succeeds even when no row matches; reading the row back is what turns an unknown id
  // into an error.
  auto cat = read_cat_row(c, cat_id);
  if (!cat) return db_fail("读取复活后猫咪", cat.error());
  return cat;
}

// ---- growth ----------------------------------------------------------------------------------

int cat_growth_stage(const GameEnv& env, std::string_view obtained_at) {
  auto t = core::parse_rfc3339(obtained_at);
  if (!t) return 2;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(env.now() - *t).count();
  // 259200 seconds are three days. A time in the future gives a negative age and also lands in
  // stage 0.
  if (s < 259200) return 0;
  // Whole days, rounded down: 6 days and 23 hours count as 6 and give stage 1, 7 days give 2, 21
  // give 3, and 61 give 4.
  const auto d = s / 86400;
  if (d < 7) return 1;
  if (d < 21) return 2;
  if (d < 61) return 3;
  return 4;
}

std::string_view growth_stage_name(int stage) {
  switch (stage) {
    case 0: return "幼猫";
    case 1: return "小猫";
    case 2: return "成猫";
    case 3: return "壮年";
    default: return "老年";
  }
}

core::Result<std::optional<int>> load_last_growth_stage(Conn& c, std::string_view cat_id) {
  auto st = prepare_bound(c.db, "SELECT last_stage FROM purrnest_growth_stage WHERE cat_id = ?1", cat_id);
  if (!st) return db_fail("查询成长阶段", st.error());
  auto row = st->step();
  if (!row) return db_fail("查询成长阶段", row.error());
  // No saved stage is reported as nullopt, so callers can tell it from stage 0.
  if (!*row) return std::optional<int>();
  auto v = col_i32(*st, 0);
  if (!v) return db_fail("查询成长阶段", v.error());
  return std::optional<int>(*v);
}

// Keeps one row per cat: the first save inserts, later ones overwrite last_stage.
core::Status save_growth_stage(Conn& c, std::string_view cat_id, int stage) {
  if (auto st = run(c.db,
                    "INSERT INTO purrnest_growth_stage (cat_id, last_stage) VALUES (?1, ?2) "
                    "ON CONFLICT(cat_id) DO UPDATE SET last_stage = ?2",
                    cat_id, stage);
      !st) {
    return db_fail("更新成长阶段", st.error());
  }
  return core::ok();
}

}  // namespace purrnest_store
