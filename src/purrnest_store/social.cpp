/*
 * Stores the bond between two cats and their social log, and works out the figures that describe a
 * bond. A pair is put in id order before it reaches the relationship table, so asking for x and y
 * or for y and x finds the same row. A caller loads a row, lets a default fill in when there is
 * none, changes the record and saves it; building the default writes nothing. Compatibility and
 * attraction come from a hash of the ids plus traits of the cats, so the same input gives the same
 * score without a random source.
 */
#include "purrnest_store/social.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "purrnest_store/farm.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest_store {

// stat_changes is the one optional entry here, matching its std::optional member; the other names
// are required.
ZV_RECORD(CatSocialLogEntry,
          req("id", &Self::id),
          req("cat_id_a", &Self::cat_id_a),
          req("cat_id_b", &Self::cat_id_b),
          req("event_type", &Self::event_type),
          req("event_desc", &Self::event_desc),
          opt("stat_changes", &Self::stat_changes),
          req("created_at", &Self::created_at))

ZV_RECORD(StatChanges,
          req("happiness", &Self::happiness),
          req("energy", &Self::energy),
          req("affection", &Self::affection))

namespace {

// relationship_from_row reads these by position, from 0 for cat_id_a to 10 for offspring_count. A
// column added or moved here must be moved there too.
constexpr std::string_view kRelColumns =
    "cat_id_a, cat_id_b, compatibility, friendship, grudge, total_interactions, last_interaction, romance, "
    "attraction_a_to_b, attraction_b_to_a, offspring_count";

// The returned views point into the caller's strings, so those must outlive the pair. Equal ids
// come back as they are.
std::pair<std::string_view, std::string_view> sorted(std::string_view x, std::string_view y) {
  // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  return x <= y ? std::pair{x, y} : std::pair{y, x};
}

// The position in kOrder is the row and column number in both kMatrix tables, so changing the
// order means rearranging both. The match is exact, and any other word, the empty one included,
// gives -1, which callers must test before indexing.
int personality_index(std::string_view p) {
  static constexpr std::array<std::string_view, 5> kOrder = {"gentle", "wild", "lazy", "playful", "curious"};
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == p) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string stat_changes_text(const StatChanges& a, const StatChanges& b) {
  // Doubled braces print as single ones. The arguments follow the alphabetical key order of the
  // text, not the member order of StatChanges; swapping two would still compile and put values
  // under the wrong keys. Only integers are inserted, so no JSON escaping is needed.
  return fmt::format(R"({{"a":{{"affection":{},"energy":{},"happiness":{}}},"b":{{"affection":{},"energy":{},"happiness":{}}}}})",
                     a.affection, a.energy, a.happiness, b.affection, b.energy, b.happiness);
}

// The statement must be standing on a row selected with kRelColumns. The first seven columns are
// strict: one that can't be read fails the whole row.
core::Result<CatRelationship> relationship_from_row(const core::Stmt& st) {
  CatRelationship r;
  ZV_TRY(a, col_text(st, 0));
  ZV_TRY(b, col_text(st, 1));
  ZV_TRY(compat, col_i32(st, 2));
  ZV_TRY(friendship, col_i32(st, 3));
  ZV_TRY(grudge, col_i32(st, 4));
  ZV_TRY(total, col_i32(st, 5));
  ZV_TRY(last, col_opt_text(st, 6));
  r.cat_id_a = std::move(*a);
  r.cat_id_b = std::move(*b);
  r.compatibility = *compat;
  r.friendship = *friendship;
  r.grudge = *grudge;
  r.total_interactions = *total;
  r.last_interaction = std::move(*last);
  // The last four columns can't fail the row: if one can't be read as an integer, the fallback
  // stands in. The fallbacks equal the member defaults of CatRelationship, and -1 lies outside the
  // 0..100 that compute_attraction returns, so it can't be mistaken for a score.
  auto lenient = [&](int i, std::int32_t fallback) {
    auto v = col_i32(st, i);
    return v ? *v : fallback;
  };
  r.romance = lenient(7, 0);
  r.attraction_a_to_b = lenient(8, -1);
  r.attraction_b_to_a = lenient(9, -1);
  r.offspring_count = lenient(10, 0);
  return r;
}

core::Result<std::optional<CatRelationship>> load_cat_relationship(Conn& c, std::string_view x, std::string_view y) {
  const auto [a, b] = sorted(x, y);
  auto st = c.db.prepare(fmt::format("SELECT {} FROM purrnest_cat_relationships WHERE cat_id_a = ?1 AND cat_id_b = ?2",
                                     kRelColumns));
  if (!st) return db_fail("查询关系", st.error());
  if (auto bound = st->bind(1, a); !bound) return db_fail("读取关系", bound.error());
  if (auto bound = st->bind(2, b); !bound) return db_fail("读取关系", bound.error());
  auto row = st->step();
  if (!row) return db_fail("读取关系", row.error());
  // No row is a success with an empty optional, which callers can tell apart from a database
  // error.
  if (!*row) return std::optional<CatRelationship>();
  auto r = relationship_from_row(*st);
  if (!r) return db_fail("读取关系", r.error());
  return std::optional<CatRelationship>(std::move(*r));
}

// After sorting, the caller's x may end up as cat_id_b. Code that fills attraction_a_to_b must
// therefore compare ids with the record rather than rely on argument order.
CatRelationship new_cat_relationship(std::string_view x, std::string_view y, std::int32_t compatibility) {
  const auto [a, b] = sorted(x, y);
  CatRelationship r;
  r.cat_id_a = std::string(a);
  r.cat_id_b = std::string(b);
  r.compatibility = compatibility;
  return r;
}

CatRelationship relationship_or_default(std::optional<CatRelationship> stored, const PurrnestCat& a,
                                        const PurrnestCat& b) {
  if (stored) return std::move(*stored);
  // The compatibility is worked out only when nothing is stored, so an existing row keeps the
  // value it was created with.
  return new_cat_relationship(a.id, b.id, base_compatibility(a, b));
}

CatRelationship relationship_or_default_for_pair(std::optional<CatRelationship> stored, std::string_view x,
                                                 std::string_view y, std::int32_t compatibility) {
  if (stored) return std::move(*stored);
  return new_cat_relationship(x, y, compatibility);
}

// Only the ids are sorted here; the two attraction values are written as they stand, so their
// directions must already refer to the sorted pair. The numbers replace the stored ones rather
// than adding to them, so start from the loaded record when changing a counter.
core::Status save_cat_relationship(Conn& c, const CatRelationship& r) {
  const auto [a, b] = sorted(r.cat_id_a, r.cat_id_b);
  // The numbered parameters serve both the insert and the update, so each value is bound once. ?3,
  // the compatibility, is absent from the update list on purpose of keeping the first value. The
  // conflict clause relies on a unique key over the two id columns.
  if (auto st = run(c.db,
                    "INSERT INTO purrnest_cat_relationships (cat_id_a, cat_id_b, compatibility, friendship, grudge, "
                    "total_interactions, last_interaction, romance, attraction_a_to_b, attraction_b_to_a, "
                    "offspring_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                    "ON CONFLICT(cat_id_a, cat_id_b) DO UPDATE SET friendship = ?4, grudge = ?5, "
                    "total_interactions = ?6, last_interaction = ?7, romance = ?8, attraction_a_to_b = ?9, "
                    "attraction_b_to_a = ?10, offspring_count = ?11",
                    a, b, r.compatibility, r.friendship, r.grudge, r.total_interactions, r.last_interaction, r.romance,
                    r.attraction_a_to_b, r.attraction_b_to_a, r.offspring_count);
      !st) {
    return db_fail("更新关系", st.error());
  }
  return core::ok();
}

core::Result<std::vector<CatRelationship>> list_cat_relationships(Conn& c, std::string_view cat_id) {
  // The cat may sit on either side of a sorted pair, so both columns are tested against the one
  // bound id. Pairs with equal totals have no fixed order.
  auto st = c.db.prepare(fmt::format(
      "SELECT {} FROM purrnest_cat_relationships WHERE cat_id_a = ?1 OR cat_id_b = ?1 ORDER BY total_interactions DESC",
      kRelColumns));
  if (!st) return db_fail("查询关系列表", st.error());
  if (auto bound = st->bind(1, cat_id); !bound) return db_fail("读取关系列表", bound.error());
  std::vector<CatRelationship> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail("读取关系列表", row.error());
    if (!*row) break;
    auto r = relationship_from_row(*st);
    // One unreadable row fails the whole call; the rows gathered so far are dropped.
    if (!r) return db_fail("解析关系", r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Unlike relationships, the ids are stored in the order given, so an entry keeps which cat was
// passed first. The time is taken from the connection's environment, not from the caller.
core::Status insert_social_log(Conn& c, std::string_view a, std::string_view b, std::string_view event_type,
                               std::string_view event_desc, const std::optional<std::string>& stat_changes) {
  if (auto st = run(c.db,
                    "INSERT INTO purrnest_cat_social_log (cat_id_a, cat_id_b, event_type, event_desc, stat_changes, "
                    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    a, b, event_type, event_desc, stat_changes, c.env.now_text());
      !st) {
    return db_fail("添加社交日志", st.error());
  }
  return core::ok();
}

core::Result<std::vector<CatSocialLogEntry>> list_social_logs(Conn& c, std::string_view cat_id, std::int32_t limit) {
  // The id breaks ties between entries with the same created_at: of ids 8 and 9 written at one
  // time, 9 comes first. The limit goes to the query as given.
  auto st = c.db.prepare(
      "SELECT id, cat_id_a, cat_id_b, event_type, event_desc, stat_changes, created_at FROM purrnest_cat_social_log "
      "WHERE cat_id_a = ?1 OR cat_id_b = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2");
  if (!st) return db_fail("查询社交日志", st.error());
  if (auto bound = st->bind(1, cat_id); !bound) return db_fail("读取社交日志", bound.error());
  if (auto bound = st->bind(2, limit); !bound) return db_fail("读取社交日志", bound.error());
  std::vector<CatSocialLogEntry> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail("读取社交日志", row.error());
    if (!*row) break;
    auto id = col_i64(*st, 0);
    auto a = col_text(*st, 1);
    auto b = col_text(*st, 2);
    auto type = col_text(*st, 3);
    auto desc = col_text(*st, 4);
    auto changes = col_opt_text(*st, 5);
    auto at = col_text(*st, 6);
    // All seven columns are read first, then the first error in column order is reported. Past
    // this loop every result holds a value, which is what makes the dereferences below valid.
    for (const core::Error* e : {id ? nullptr : &id.error(), a ? nullptr : &a.error(), b ? nullptr : &b.error(),
                                 type ? nullptr : &type.error(), desc ? nullptr : &desc.error(),
                                 changes ? nullptr : &changes.error(), at ? nullptr : &at.error()}) {
      if (e) return db_fail("解析社交日志", *e);
    }
    // The values are matched to CatSocialLogEntry by position, so this order must follow its
    // member order.
    out.push_back({*id, std::move(*a), std::move(*b), std::move(*type), std::move(*desc), std::move(*changes),
                   std::move(*at)});
  }
  return out;
}

std::int32_t base_compatibility(const PurrnestCat& x, const PurrnestCat& y) {
  // The table is symmetric and must stay so, or the result would depend on which cat is passed
  // first.
  static constexpr int kMatrix[5][5] = {
      {25, -5, 12, 15, 15}, {-5, -15, 0, 5, 0}, {12, 0, 15, 0, 0}, {15, 5, 0, 20, 18}, {15, 0, 0, 18, 10}};
  const int i = personality_index(x.personality), j = personality_index(y.personality);
  int personality = 0;
  if (i >= 0 && j >= 0) personality = kMatrix[i][j];
  else if (i == 0 || j == 0) personality = 15;  // an unknown word against gentle
  const int rarity = x.rarity == y.rarity ? 5 : 0;
  // Sorting the ids before hashing gives both argument orders the same variation.
  const auto [a, b] = sorted(x.id, y.id);
  // The remainder is 0..60, so the variation is -10..50; the cast to int comes first so that a
  // remainder of 3 gives -7. Two gentle cats of equal rarity with remainder 25 score 25 + 5 + 15 =
  // 45.
  const int variation = static_cast<int>(siphash13_texts({a, b}) % 61) - 10;
  return personality + rarity + variation;
}

std::int32_t compute_attraction(const PurrnestCat& from, const PurrnestCat& to) {
  static constexpr int kMatrix[5][5] = {
      {15, -3, 8, 8, 8}, {-3, -10, 0, 0, 0}, {8, 0, 5, 0, 0}, {8, 0, 0, 10, 12}, {8, 0, 0, 12, 0}};
  // The ids are hashed in from, to order, so the two directions of a pair can differ. This part is
  // 0..39.
  const std::int64_t base = static_cast<std::int64_t>(siphash13_texts({from.id, to.id, "attraction"}) % 40);
  const int i = personality_index(from.personality), j = personality_index(to.personality);
  int personality = 0;
  if (i >= 0 && j >= 0) personality = kMatrix[i][j];
  else if (j == 0 && i != 1) personality = 8;  // anything but wild towards gentle
  else if (i == 0) personality = 8;            // gentle towards an unknown word
  // Widening to 64 bits before adding keeps the sum of three 32-bit values from overflowing. The
  // division drops the fraction.
  const std::int64_t v = (std::int64_t{to.hunger} + to.happiness + to.energy) / 3;
  const std::int64_t vitality = round_i32(static_cast<double>(v) * 0.15);
  const std::int64_t rarity = round_i32(rarity_value(to.rarity) * 0.3);
  // One level per full 100 affection, capped at 10: 650 gives level 6 and adds 9, and 1000 or more
  // adds 15.
  const std::int64_t level = std::min<std::int64_t>(to.affection / 100, 10);
  const std::int64_t affection = round_i32(static_cast<double>(level) * 1.5);
  const std::int64_t sum = base + personality + vitality + rarity + affection;
  // With base 20, two gentle cats (15), target stats of 80 each (12), an uncommon target (6) and
  // affection 650 (9), the sum is 62. The clamp is needed at both ends, as a wild pair subtracts
  // 10 and high stats can pass 100.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, 0, 100));
}

// The first match wins, so the order of the tests is the priority: grudge, romance, poor
// compatibility, then friendship. Grudge limits are exclusive, so 50 is still the second label,
// while romance and friendship limits are inclusive.
std::string_view relationship_label(std::int32_t compatibility, std::int32_t friendship, std::int32_t grudge,
                                    std::int32_t romance) {
  if (grudge > 50) return "死对头";
  if (grudge > 30) return "记仇中";
  if (romance >= 80) return "恩爱夫妻";
  if (romance >= 50) return "热恋中";
  if (romance >= 30) return "暧昧期";
  if (compatibility < -10 && friendship < 20) return "水火不容";
  // Negative compatibility hides friendship: -1 with friendship 90 still ends here, as does -15
  // with friendship 20, which just misses the test above.
  if (compatibility < 0) return "互相嫌弃";
  if (friendship >= 80) return "灵魂伴侣";
  if (friendship >= 60) return "亲密无间";
  if (friendship >= 40) return "好朋友";
  if (friendship >= 20) return "普通朋友";
  if (compatibility >= 30) return "一见如故";
  return "初次见面";
}

std::int32_t rarity_value(std::string_view rarity) {
  if (rarity == "uncommon") return 20;
  if (rarity == "rare") return 35;
  if (rarity == "epic") return 55;
  if (rarity == "legendary") return 75;
  if (rarity == "mythic") return 100;
  // Any word not listed, the empty one included, counts as the lowest value.
  return 10;
}

}  // namespace purrnest_store
