/*
 * Moves cats between the purrnest_cats table, PurrnestCat records and JSON text, and rolls new
 * ones. Reads select CAT_COLUMNS, look up each column's position by name in a CatColumnIndex and
 * build the record in cat_from_row. The columns a cat cannot do without must be readable, the
 * others fall back to defaults. New cats come from roll_species_and_gender, which draws on the
 * environment's clock and random source and stores nothing; insert_cat writes the row. The field
 * list is repeated in several places here that have to change together.
 */
#include "purrnest_store/cats.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/clock.hpp"
#include "core/strings.hpp"

namespace purrnest_store {

// The keys and their order are repeated by hand in append_cat_json, so a field added here has to
// be added there too. One that is stored in the table also needs an entry in kCatColumnNames and
// in Col, plus a read in cat_from_row.
ZV_RECORD(PurrnestCat,
          req("id", &Self::id),
          req("species_id", &Self::species_id),
          req("name", &Self::name),
          req("rarity", &Self::rarity),
          req("personality", &Self::personality),
          req("hunger", &Self::hunger),
          req("happiness", &Self::happiness),
          req("energy", &Self::energy),
          req("affection", &Self::affection),
          req("is_active", &Self::is_active),
          req("obtained_at", &Self::obtained_at),
          req("last_interaction", &Self::last_interaction),
          req("equipped_decorations", &Self::equipped_decorations),
          req("merge_count", &Self::merge_count),
          opt("illness", &Self::illness),
          opt("illness_since", &Self::illness_since),
          req("gender", &Self::gender),
          req("generation", &Self::generation),
          opt("parent_a_id", &Self::parent_a_id),
          opt("parent_b_id", &Self::parent_b_id),
          req("lineage", &Self::lineage),
          req("is_dead", &Self::is_dead),
          opt("dead_at", &Self::dead_at),
          opt("danger_since", &Self::danger_since),
          opt("death_cause", &Self::death_cause),
          req("is_neutered", &Self::is_neutered))

namespace {

// The 26 names, in the record's order.
constexpr std::array<std::string_view, 26> kCatColumnNames = {
    "id", "species_id", "name", "rarity", "personality", "hunger", "happiness", "energy", "affection", "is_active",
    "obtained_at", "last_interaction", "equipped_decorations", "merge_count", "illness", "illness_since", "gender",
    "generation", "parent_a_id", "parent_b_id", "lineage", "is_dead", "dead_at", "danger_since", "death_cause",
    "is_neutered"};

// Each enumerator is an index into kCatColumnNames and CatColumnIndex::at, from kId = 0 to
// kNeutered = 25. The order has to match the name array exactly; an entry inserted in just one of
// them makes later fields read the wrong column.
enum Col : std::size_t {
  kId, kSpecies, kName, kRarity, kPersonality, kHunger, kHappiness, kEnergy, kAffection, kActive, kObtained, kLast,
  kDecorations, kMerge, kIllness, kIllnessSince, kGender, kGeneration, kParentA, kParentB, kLineage, kDead, kDeadAt,
  kDanger, kCause, kNeutered
};

// Reads the current row through the statement's own column positions of the names.
class Columns {
 public:
  // Keeps references only, so the statement and the index must outlive this object, and the
  // statement has to stay on the row being read.
  Columns(const core::Stmt& st, const CatColumnIndex& idx) : st_(st), idx_(idx) {}
  core::Result<std::string> text(Col c) const {
    // A negative position marks a column the statement does not return. It has to be caught before
    // it is used as a column number.
    if (idx_.at[c] < 0) return missing(c);
    return col_text(st_, idx_.at[c]);
  }
  core::Result<std::int32_t> i32(Col c) const {
    if (idx_.at[c] < 0) return missing(c);
    return col_i32(st_, idx_.at[c]);
  }
  // Lenient reads: a missing column, NULL or a value of another kind takes the fallback.
  std::string text_or(Col c, std::string fallback) const {
    auto v = text(c);
    return v ? std::move(*v) : std::move(fallback);
  }
  std::optional<std::string> opt_text(Col c) const {
    auto v = text(c);
    return v ? std::optional<std::string>(std::move(*v)) : std::nullopt;
  }
  std::int32_t i32_or(Col c, std::int32_t fallback) const {
    auto v = i32(c);
    return v ? *v : fallback;
  }

 private:
  static std::unexpected<core::Error> missing(Col c) {
    return core::fail(fmt::format("Invalid column name: {}", kCatColumnNames[c]));
  }
  const core::Stmt& st_;
  const CatColumnIndex& idx_;
};

// Runs a query without parameters and collects its rows. One unreadable row fails the whole list;
// no partial result is returned.
core::Result<std::vector<PurrnestCat>> list_cats(Conn& c, std::string_view sql) {
  auto st = c.db.prepare(sql);
  if (!st) return db_fail("准备查询", st.error());
  std::vector<PurrnestCat> out;
  std::optional<CatColumnIndex> idx;
  while (true) {
    auto row = st->step();
    // The label depends on progress: an error before the first collected cat counts as a failed
    // query, a later one as a failed read.
    if (!row) return out.empty() ? db_fail("查询", row.error()) : db_fail("读取结果", row.error());
    if (!*row) break;
    // Column positions stay the same for the whole run, so the names are compared once, at the
    // first row, and not again for each cat.
    if (!idx) idx = CatColumnIndex::of(*st);
    auto cat = cat_from_row(*st, *idx);
    if (!cat) return db_fail("读取结果", cat.error());
    out.push_back(std::move(*cat));
  }
  return out;
}

// The tail is joined directly to the table name, so it has to begin with a space. It becomes SQL
// text; values belong in bound parameters, as in read_cat_row.
std::string cat_query(std::string_view tail) { return fmt::format("SELECT {} FROM purrnest_cats{}", CAT_COLUMNS, tail); }

}  // namespace

// Returns errors without a label, including the one for an unknown id, so that load_cat,
// update_cat_stats and revive_cat_row can each add their own.
core::Result<PurrnestCat> read_cat_row(Conn& c, std::string_view id) {
  ZV_TRY(st, prepare_bound(c.db, cat_query(" WHERE id = ?1"), id));
  ZV_TRY(row, st->step());
  if (!*row) return std::unexpected(no_rows_error());
  return cat_from_row(*st);
}

CatColumnIndex CatColumnIndex::of(const core::Stmt& st) {
  CatColumnIndex idx;
  // -1 means not found; position 0 is a real column and could not serve as the marker.
  idx.at.fill(-1);
  for (int i = 0; i < st.column_count(); ++i) {
    const std::string name = st.column_name(i);
    // SQLite answers with the name as the table declares it, and takes "Gender" for "gender":
    // compared case-sensitively, a column a migration passed over read as missing.
    for (std::size_t c = 0; c < kCatColumnNames.size(); ++c) {
      // If two result columns carry the same name, the first one wins. Names that are not in the
      // list are ignored.
      if (core::ascii_iequals(kCatColumnNames[c], name) && idx.at[c] < 0) idx.at[c] = i;
    }
  }
  return idx;
}

// Works out the positions anew on each call, which suits single rows. Loops should build the index
// once and pass it in, as list_cats does.
core::Result<PurrnestCat> cat_from_row(const core::Stmt& st) { return cat_from_row(st, CatColumnIndex::of(st)); }

// The first twelve fields are strict: a missing or unreadable one fails the row. The rest go
// through the lenient readers, so a table without those columns can still yield cats.
core::Result<PurrnestCat> cat_from_row(const core::Stmt& st, const CatColumnIndex& idx) {
  const Columns cols(st, idx);
  PurrnestCat cat;
  ZV_TRY(id, cols.text(kId));
  ZV_TRY(species, cols.text(kSpecies));
  ZV_TRY(name, cols.text(kName));
  ZV_TRY(rarity, cols.text(kRarity));
  ZV_TRY(personality, cols.text(kPersonality));
  ZV_TRY(hunger, cols.i32(kHunger));
  ZV_TRY(happiness, cols.i32(kHappiness));
  ZV_TRY(energy, cols.i32(kEnergy));
  ZV_TRY(affection, cols.i32(kAffection));
  ZV_TRY(active, cols.i32(kActive));
  ZV_TRY(obtained, cols.text(kObtained));
  ZV_TRY(last, cols.text(kLast));
  // Nothing is moved into the record until the strict reads have succeeded.
  cat.id = std::move(*id);
  cat.species_id = std::move(*species);
  cat.name = std::move(*name);
  cat.rarity = std::move(*rarity);
  cat.personality = std::move(*personality);
  cat.hunger = *hunger;
  cat.happiness = *happiness;
  cat.energy = *energy;
  cat.affection = *affection;
  cat.is_active = *active != 0;
  cat.obtained_at = std::move(*obtained);
  cat.last_interaction = std::move(*last);
  // The fallback is the text of an empty JSON array, because this field holds JSON as plain text;
  // lineage below does the same.
  cat.equipped_decorations = cols.text_or(kDecorations, "[]");
  cat.merge_count = cols.i32_or(kMerge, 0);
  cat.illness = cols.opt_text(kIllness);
  cat.illness_since = cols.opt_text(kIllnessSince);
  cat.gender = cols.text_or(kGender, "unknown");
  cat.generation = cols.i32_or(kGeneration, 1);
  cat.parent_a_id = cols.opt_text(kParentA);
  cat.parent_b_id = cols.opt_text(kParentB);
  cat.lineage = cols.text_or(kLineage, "[]");
  // Flags are stored as integers: nonzero is true, and an absent value means a living cat.
  cat.is_dead = cols.i32_or(kDead, 0) != 0;
  cat.dead_at = cols.opt_text(kDeadAt);
  cat.danger_since = cols.opt_text(kDanger);
  cat.death_cause = cols.opt_text(kCause);
  cat.is_neutered = cols.i32_or(kNeutered, 0) != 0;
  return cat;
}

// The 19 columns, placeholders and arguments correspond by position. A new column needs its
// argument at the same place, or the values after it shift into the wrong columns.
core::Status insert_cat(Conn& c, const PurrnestCat& cat) {
  // The illness, death and neuter columns take their defaults: a new cat is alive and healthy.
  auto st = run(c.db,
                "INSERT INTO purrnest_cats (id, species_id, name, rarity, personality, hunger, happiness, energy, "
                "affection, is_active, obtained_at, last_interaction, equipped_decorations, merge_count, gender, "
                "generation, parent_a_id, parent_b_id, lineage) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
                cat.id, cat.species_id, cat.name, cat.rarity, cat.personality, cat.hunger, cat.happiness, cat.energy,
                cat.affection, cat.is_active ? 1 : 0, cat.obtained_at, cat.last_interaction, cat.equipped_decorations,
                cat.merge_count, cat.gender, cat.generation, cat.parent_a_id, cat.parent_b_id, cat.lineage);
  if (!st) return db_fail("插入猫咪", st.error());
  return core::ok();
}

core::Result<PurrnestCat> load_cat(Conn& c, std::string_view id) {
  auto cat = read_cat_row(c, id);
  if (!cat) return db_fail("查询猫咪", cat.error());
  return cat;
}

// The sort compares obtained_at as text, so newest first holds as long as the stored times share
// one format and offset.
core::Result<std::vector<PurrnestCat>> list_all_cats(Conn& c) {
  return list_cats(c, cat_query(" ORDER BY obtained_at DESC"));
}

core::Result<std::vector<PurrnestCat>> list_farm_helper_cats(Conn& c) {
  // Membership in the subquery returns a cat once even if it helps on several plots, where a join
  // would repeat it.
  return list_cats(c, cat_query(" WHERE id IN (SELECT cat_helper_id FROM purrnest_farm_plots"
                                " WHERE cat_helper_id IS NOT NULL) ORDER BY obtained_at DESC"));
}

core::Result<std::vector<PurrnestCat>> list_active_cats(Conn& c) {
  // There is no ORDER BY, so callers must not rely on the order of the result.
  return list_cats(c, cat_query(" WHERE is_active = 1"));
}

// Having no active cat is a normal answer, given as an empty optional; errors are for failed
// reads. With several active cats SQLite decides which one comes back, as no order is given.
core::Result<std::optional<PurrnestCat>> load_first_active_cat(Conn& c) {
  auto st = c.db.prepare(cat_query(" WHERE is_active = 1 LIMIT 1"));
  if (!st) return db_fail("查询活跃猫咪", st.error());
  auto row = st->step();
  if (!row) return db_fail("查询活跃猫咪", row.error());
  if (!*row) return std::optional<PurrnestCat>();
  auto cat = cat_from_row(*st);
  if (!cat) return db_fail("查询活跃猫咪", cat.error());
  return std::optional<PurrnestCat>(std::move(*cat));
}

// Takes new absolute values, not differences, and stamps last_interaction as well. The limits are
// applied in SQL: a hunger of -5 is stored as 0 and an affection of 1005 as 1000.
core::Result<PurrnestCat> update_cat_stats(Conn& c, std::string_view id, std::int32_t hunger, std::int32_t happiness,
                                           std::int32_t energy, std::int32_t affection) {
  auto st = run(c.db,
                "UPDATE purrnest_cats SET hunger = MIN(100, MAX(0, ?1)), happiness = MIN(100, MAX(0, ?2)), "
                "energy = MIN(100, MAX(0, ?3)), affection = MIN(1000, MAX(0, ?4)), last_interaction = ?5 WHERE id = ?6",
                hunger, happiness, energy, affection, c.env.now_text(), id);
  if (!st) return db_fail("更新猫咪状态", st.error());
  // Read back so the caller gets the clamped values. An unknown id also surfaces here, because the
  // UPDATE itself succeeds without matching a row.
  auto cat = read_cat_row(c, id);
  if (!cat) return db_fail("读取更新后的猫咪", cat.error());
  return cat;
}

core::Result<bool> count_cats(Conn& c) {
  auto n = query_int(c.db, "SELECT COUNT(*) FROM purrnest_cats");
  if (!n) return db_fail("查询", n.error());
  // Despite the name, the answer is whether there is at least one cat, not how many.
  return *n > 0;
}

// Dead and inactive cats count too, since the query has no filter. Each species appears once.
core::Result<std::vector<std::string>> list_owned_species(Conn& c) {
  auto st = c.db.prepare("SELECT DISTINCT species_id FROM purrnest_cats");
  if (!st) return db_fail("准备查询", st.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail("查询", row.error());
    if (!*row) break;
    auto id = col_text(*st, 0);
    if (!id) return db_fail("读取结果", id.error());
    out.push_back(std::move(*id));
  }
  return out;
}

namespace {

// The key arrives with its punctuation and quotes, such as ,"name": and is copied unescaped, so it
// has to be a fixed literal. Only the value is quoted and escaped.
void member(std::string& out, std::string_view key, const std::string& text) {
  out += key;
  core::append_json_quoted(out, text);
}
// An empty optional is written as null, so the key is present either way.
void member(std::string& out, std::string_view key, const std::optional<std::string>& text) {
  out += key;
  if (text) core::append_json_quoted(out, *text);
  else out += "null";
}
void member(std::string& out, std::string_view key, std::int32_t n) {
  out += key;
  // The longest value, -2147483648, takes 11 characters, so the conversion fits and its error code
  // needs no check.
  char buf[16];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}
// A string literal passed as the value would end up in this overload, because pointer to bool is
// preferred over building a std::string. Text values must already be std::string.
void member(std::string& out, std::string_view key, bool b) {
  out += key;
  out += b ? "true" : "false";
}

}  // namespace

// The first key carries the opening brace and the later ones a leading comma, so the first call
// has to stay first.
void append_cat_json(std::string& out, const PurrnestCat& c) {
  member(out, "{\"id\":", c.id);
  member(out, ",\"species_id\":", c.species_id);
  member(out, ",\"name\":", c.name);
  member(out, ",\"rarity\":", c.rarity);
  member(out, ",\"personality\":", c.personality);
  member(out, ",\"hunger\":", c.hunger);
  member(out, ",\"happiness\":", c.happiness);
  member(out, ",\"energy\":", c.energy);
  member(out, ",\"affection\":", c.affection);
  member(out, ",\"is_active\":", c.is_active);
  member(out, ",\"obtained_at\":", c.obtained_at);
  member(out, ",\"last_interaction\":", c.last_interaction);
  // Already JSON text, but written as a quoted string and not as a nested array; a reader has to
  // parse it a second time. The same goes for lineage.
  member(out, ",\"equipped_decorations\":", c.equipped_decorations);
  member(out, ",\"merge_count\":", c.merge_count);
  member(out, ",\"illness\":", c.illness);
  member(out, ",\"illness_since\":", c.illness_since);
  member(out, ",\"gender\":", c.gender);
  member(out, ",\"generation\":", c.generation);
  member(out, ",\"parent_a_id\":", c.parent_a_id);
  member(out, ",\"parent_b_id\":", c.parent_b_id);
  member(out, ",\"lineage\":", c.lineage);
  member(out, ",\"is_dead\":", c.is_dead);
  member(out, ",\"dead_at\":", c.dead_at);
  member(out, ",\"danger_since\":", c.danger_since);
  member(out, ",\"death_cause\":", c.death_cause);
  member(out, ",\"is_neutered\":", c.is_neutered);
  out += '}';
}

std::string cat_list_json(const std::vector<PurrnestCat>& cats) {
  std::string out;
  // 640 bytes per cat is an estimate that avoids repeated growth: ten cats reserve 6402 bytes.
  // Longer records merely cause another allocation.
  out.reserve(cats.size() * 640 + 2);
  out += '[';
  for (std::size_t i = 0; i < cats.size(); ++i) {
    if (i) out += ',';
    append_cat_json(out, cats[i]);
  }
  out += ']';
  return out;
}

// ---- words and the draw -----------------------------------------------------------------------

namespace {
// Indexed by the numeric value of Rarity, as are the labels below, so both arrays have to follow
// the order of the enum. rarity_from_word turns an index back into the enum on the same
// assumption.
constexpr std::array<std::string_view, 6> kRarityWords = {"common", "uncommon", "rare", "epic", "legendary", "mythic"};
constexpr std::array<std::string_view, 6> kRarityLabels = {"普通", "优秀", "稀有", "史诗", "传说", "神话"};
constexpr std::array<std::string_view, 5> kPersonalityWords = {"lazy", "playful", "curious", "gentle", "wild"};
}  // namespace

// There is no range check: a Rarity made by a cast has to lie within 0 to 5, or the access runs
// past the array.
std::string_view rarity_word(Rarity r) { return kRarityWords[static_cast<std::size_t>(r)]; }
std::string_view rarity_label(Rarity r) { return kRarityLabels[static_cast<std::size_t>(r)]; }

// The reverse of rarity_word. The match is exact and case-sensitive: "rare" is found at index 2,
// while "Rare" gives nullopt.
std::optional<Rarity> rarity_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kRarityWords.size(); ++i) {
    if (kRarityWords[i] == word) return static_cast<Rarity>(i);
  }
  return std::nullopt;
}

std::string_view personality_word(Personality p) { return kPersonalityWords[static_cast<std::size_t>(p)]; }

// Describes a cat descended from a single species as an array with one entry. The doubled braces
// are how fmt writes literal ones, and json_quote adds the quotes and escapes around both names.
std::string pure_lineage(std::string_view species_id, std::string_view species_name) {
  // Written by hand: the stored texts carry the fraction as "1.0".
  return fmt::format("[{{\"fraction\":1.0,\"species_id\":{},\"species_name\":{}}}]", core::json_quote(species_id),
                     core::json_quote(species_name));
}

PurrnestCat roll_species_and_gender(const GameEnv& env, const SpeciesPick& species) {
  // Read once, so obtained_at and last_interaction are identical for a new cat.
  const std::string now = env.now_text();
  // The range matches the five entries of kPersonalityWords and has to grow with them.
  // Personality, gender and id are drawn in this order from one source, so reordering the draws
  // changes what a seeded generator produces.
  const auto personality = static_cast<Personality>(env.rng().uniform(0, 4));
  const bool male = env.rng().uniform(0, 1) == 0;
  PurrnestCat cat;
  cat.id = core::uuid_v4(env.rng());
  cat.species_id = species.id;
  cat.name = species.name;
  cat.rarity = std::string(rarity_word(species.rarity));
  cat.personality = std::string(personality_word(personality));
  // Wild cats start with 90 for both hunger and happiness, others with 80.
  cat.hunger = cat.happiness = personality == Personality::Wild ? 90 : 80;
  cat.energy = 100;
  cat.obtained_at = now;
  cat.last_interaction = now;
  cat.gender = male ? "male" : "female";
  cat.lineage = pure_lineage(species.id, species.name);
  return cat;
}

// Fields without a value still get their key, with an empty Json in place of the value. The cat
// goes through core::to_json here, not through append_cat_json.
core::Json gacha_reward_json(const GachaReward& r) {
  return core::Json::object({
      {"reward_type", r.reward_type},
      {"cat", r.cat ? core::to_json(*r.cat) : core::Json()},
      {"is_new_species", r.is_new_species},
      {"item_id", r.item_id ? core::Json(*r.item_id) : core::Json()},
      {"item_name", r.item_name ? core::Json(*r.item_name) : core::Json()},
      {"item_quantity", r.item_quantity},
      {"points_amount", static_cast<long long>(r.points_amount)},
      {"rarity_label", r.rarity_label},
  });
}

}  // namespace purrnest_store
