/*
 * Checks the functions that read and write the game's rows (cats, inventory, diary, notes, tasks,
 * farm, relationships) on a test database, together with plain rules such as moods, multipliers,
 * ISO weeks and upgrade costs. The database tests start from a fixed clock at 2026-03-10T08:00:00Z
 * and move it by hand, so time texts can be compared literally. They often prepare unusual rows
 * with raw SQL, call the function under test and load the row again, because what was stored
 * matters as much as what was returned.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "purrnest_store/care.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"
#include "purrnest_store/social.hpp"
#include "purrnest_store/tasks.hpp"
#include "purrnest_store/test_support.hpp"
#include "testing/scoped_env.hpp"

namespace purrnest_store {
namespace {

using namespace std::chrono;

// Adds a cat builder to the shared fixture, so a test can start from an inserted cat with a known
// id and time.
class Rows : public testing::GameDbTest {
 protected:
  // On a connection the test holds, or on one of its own.
  PurrnestCat add_cat(std::string id, std::string obtained_at = "2026-03-01T00:00:00+00:00", Conn* on = nullptr) {
    // Filled only when the caller passes no connection; it lives until the function returns, which
    // keeps the hold valid through the insert.
    std::optional<GameDb::Held> own;
    if (!on) on = &own.emplace(held()).conn();
    // Species, name and rarity are fixed here but the personality is rolled, so a test that
    // depends on it has to set it afterwards.
    PurrnestCat c = roll_species_and_gender(on->env, {"orange_tabby", "橘猫", Rarity::Common});
    c.id = std::move(id);
    c.obtained_at = c.last_interaction = std::move(obtained_at);
    EXPECT_TRUE(insert_cat(*on, c));
    return c;
  }
};

TEST_F(Rows, ANewCatOfOneSpecies) {
  auto h = held();
  const auto& env = h.env();
  auto a = roll_species_and_gender(env, {"orange_tabby", "橘猫", Rarity::Common});
  auto b = roll_species_and_gender(env, {"orange_tabby", "橘猫", Rarity::Common});
  EXPECT_NE(a.id, b.id);
  // The id is a UUID in text form: 36 characters with the dashes, and index 14, just after the
  // second dash, is the version digit.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_EQ(a.name, "橘猫");
  EXPECT_EQ(a.rarity, "common");
  EXPECT_EQ(a.lineage, R"([{"fraction":1.0,"species_id":"orange_tabby","species_name":"橘猫"}])");
  EXPECT_EQ(a.obtained_at, "2026-03-10T08:00:00+00:00");
  for (const auto& c : {a, b}) {
    // The personality is random, so the expected value follows the roll: 90 for a wild cat, 80 for
    // the others.
    EXPECT_EQ(c.hunger, c.personality == "wild" ? 90 : 80);
    EXPECT_EQ(c.happiness, c.hunger);
    EXPECT_THAT(c.gender, ::testing::AnyOf("male", "female"));
  }
}

TEST_F(Rows, CatJsonKeepsTheStoredTextsAsStrings) {
  add_cat("c1");
  auto cat = load_cat(held().conn(), "c1");
  ASSERT_TRUE(cat);
  const core::Json j = core::to_json(*cat);
  // The size and the first and last names pin the number of members and the ends of their order,
  // so adding a field to the record means changing this test.
  ASSERT_EQ(j.size(), 26u);
  EXPECT_EQ(j.members()[0].first, "id");
  EXPECT_EQ(j.members()[25].first, "is_neutered");
  // The column holds JSON text, and it must come out as the string "[]" rather than as a nested
  // array.
  EXPECT_EQ(j.find("equipped_decorations")->as_string(), "[]");
  EXPECT_TRUE(j.find("illness")->is_null());
  EXPECT_TRUE(j.find("is_active")->is_bool());
}

TEST_F(Rows, TheListWriterWritesTheRecordsForm) {
  // The cat gets optional fields, true flags, a negative number and texts with a quote, a line
  // break and a control character, so the writer's escaping is compared too. The plain cat covers
  // the unset fields.
  auto full = add_cat("c1");
  full.illness = R"(["cold"])";
  full.illness_since = "2026-01-01T00:00:00+00:00";
  full.parent_a_id = "p\"a";
  full.dead_at = "x\ny";
  full.is_dead = full.is_neutered = full.is_active = true;
  full.hunger = -5;
  full.name = "橘\u0001猫";
  const PurrnestCat plain = add_cat("c2");
  std::vector<PurrnestCat> cats = {full, plain};
  // cat_list_json builds its text separately from the record serialiser, and the two must agree
  // byte for byte; a new cat field has to reach both.
  EXPECT_EQ(cat_list_json(cats), core::to_json(cats).dump());
  EXPECT_EQ(cat_list_json({}), "[]");
}

TEST_F(Rows, ANullNameFailsTheWholeList) {
  add_cat("c1");
  auto h = held();
  // The column is NOT NULL; a hand-edited file whose table lost the constraint may still hold one.
  ASSERT_TRUE(h.db().exec("ALTER TABLE purrnest_cats RENAME TO old_cats"));
  // CREATE TABLE AS SELECT copies the rows but not the constraints, which is what lets the NULL
  // name below be inserted.
  ASSERT_TRUE(h.db().exec("CREATE TABLE purrnest_cats AS SELECT * FROM old_cats"));
  ASSERT_TRUE(run(h.db(), "INSERT INTO purrnest_cats (id, species_id, name, rarity, personality, hunger, happiness, "
                          "energy, affection, is_active, obtained_at, last_interaction) "
                          "VALUES ('bad', 's', NULL, 'common', 'lazy', 1, 1, 1, 0, 0, 't', 't')"));
  // The readable cat c1 is not returned on its own: one bad row turns the whole list into an error
  // that names the column.
  auto list = list_all_cats(h.conn());
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message, ::testing::StartsWith("读取结果失败: "));
  EXPECT_THAT(list.error().message, ::testing::HasSubstr("name"));
}

TEST_F(Rows, StatsAreClampedAndStampTheInteraction) {
  add_cat("c1", "2026-03-01T00:00:00+00:00");
  clock().advance(seconds(90));
  auto h = held();
  // The arguments are new values, not differences: −5 becomes 0, 130 becomes 100 and 1200 becomes
  // 1000, so affection has a higher ceiling than the other three. The clock moved 90 seconds,
  // hence 08:01:30.
  auto cat = update_cat_stats(h.conn(), "c1", -5, 130, 50, 1200);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->hunger, 0);
  EXPECT_EQ(cat->happiness, 100);
  EXPECT_EQ(cat->energy, 50);
  EXPECT_EQ(cat->affection, 1000);
  EXPECT_EQ(cat->last_interaction, "2026-03-10T08:01:30+00:00");
  // An update that matches no row is not an SQL error, so the missing cat only shows when the row
  // is read back, and the message names that step.
  auto missing = update_cat_stats(h.conn(), "nope", 1, 1, 1, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "读取更新后的猫咪失败: Query returned no rows");
  EXPECT_EQ(load_cat(h.conn(), "nope").error().message, "查询猫咪失败: Query returned no rows");
}

TEST_F(Rows, ActiveCatsAndSpecies) {
  auto h = held();
  EXPECT_FALSE(*count_cats(h.conn()));
  EXPECT_FALSE(load_first_active_cat(h.conn())->has_value());
  add_cat("a", "2026-03-01T00:00:00+00:00", &h.conn());
  add_cat("b", "2026-03-02T00:00:00+00:00", &h.conn());
  // Activates the older cat, so that the newest-first list (b) and the active cat (a) give
  // different answers.
  ASSERT_TRUE(run(h.db(), "UPDATE purrnest_cats SET is_active = 1 WHERE id = 'a'"));
  EXPECT_TRUE(*count_cats(h.conn()));
  EXPECT_EQ(list_all_cats(h.conn())->front().id, "b");
  auto active = load_first_active_cat(h.conn());
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, "a");
  EXPECT_TRUE((*active)->is_active);
  // Two cats of one species count as a single owned species.
  EXPECT_EQ(list_owned_species(h.conn())->size(), 1u);
}

TEST_F(Rows, IllnessForms) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> list;
  };
  // Text that is not a JSON list is kept as one illness name, even a broken "[", while NULL and an
  // empty list give no illness.
  const Case cases[] = {
      {std::nullopt, {}}, {"", {}}, {"[]", {}}, {"cold", {"cold"}}, {"[", {"["}}, {R"(["cold","fleas"])", {"cold", "fleas"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_illness_list(c.stored), c.list) << c.stored.value_or("NULL");
  // The times treat broken text differently from the names: "[" yields nothing, and a bare time is
  // kept under the name "unknown".
  EXPECT_EQ(parse_illness_times(std::string("[")), std::vector<IllnessTime>{});
  EXPECT_EQ(parse_illness_times(std::string("2025-01-01T00:00:00+00:00")),
            (std::vector<IllnessTime>{{"unknown", "2025-01-01T00:00:00+00:00"}}));
  // An empty list is stored as NULL, not as "[]", so a healthy cat's column reads as unset.
  EXPECT_EQ(illness_list_to_json({}), std::nullopt);
  EXPECT_EQ(illness_list_to_json({"cold", "fleas"}), R"(["cold","fleas"])");
}

TEST_F(Rows, IllnessesComeAndGoAroundAPreventionRecord) {
  add_cat("c1");
  auto h = held();
  // Preventions share the illness_since column with the illness times, told apart by the
  // "vaccine_" prefix, so adding and removing an illness must leave such pairs alone.
  ASSERT_TRUE(run(h.db(), "UPDATE purrnest_cats SET illness_since = ?1 WHERE id = 'c1'",
                  std::string(R"([["vaccine_cat_vaccine","2026-03-09T08:00:00+00:00"]])")));
  auto cat = *load_cat(h.conn(), "c1");
  start_illness(h.conn(), cat, "cold", {"感冒", 1, "打喷嚏"});
  start_illness(h.conn(), cat, "cold", {"感冒", 1, "打喷嚏"});  // already ill: only the diary line again
  cat = *load_cat(h.conn(), "c1");
  EXPECT_EQ(cat.illness, R"(["cold"])");
  EXPECT_EQ(cat.illness_since,
            R"([["vaccine_cat_vaccine","2026-03-09T08:00:00+00:00"],["cold","2026-03-10T08:00:00+00:00"]])");
  // The record is exactly 24 hours old: inside a window of 25 hours, but no longer inside one of
  // 24, so the limit itself is excluded.
  EXPECT_TRUE(has_recent_prevention(h.env(), cat.illness_since, "cat_vaccine", 25));
  EXPECT_FALSE(has_recent_prevention(h.env(), cat.illness_since, "cat_vaccine", 24));
  auto diary = list_diary(h.conn(), 10);
  ASSERT_EQ(diary->size(), 2u);
  EXPECT_EQ((*diary)[0].event_desc, "橘猫 生病了: 感冒（中度）！打喷嚏。请尽快治疗");
  // Curing the only illness sets the list to NULL and drops just its own pair; the prevention
  // stays.
  ASSERT_TRUE(remove_cat_illness(h.conn(), "c1", "cold"));
  cat = *load_cat(h.conn(), "c1");
  EXPECT_EQ(cat.illness, std::nullopt);
  EXPECT_EQ(cat.illness_since, R"([["vaccine_cat_vaccine","2026-03-09T08:00:00+00:00"]])");
}

TEST_F(Rows, GrowthStageBoundaries) {
  auto h = held();
  const auto& env = h.env();
  auto at = [&](seconds age) { return GameEnv::time_text(env.now() - age); };
  // 259200 seconds are three days, so stage 1 begins on that second and not one earlier. An
  // unreadable time counts as stage 2 and a time in the future as stage 0.
  EXPECT_EQ(cat_growth_stage(env, at(seconds(259199))), 0);
  EXPECT_EQ(cat_growth_stage(env, at(seconds(259200))), 1);
  EXPECT_EQ(cat_growth_stage(env, at(days(7))), 2);
  EXPECT_EQ(cat_growth_stage(env, at(days(61))), 4);
  EXPECT_EQ(cat_growth_stage(env, "yesterday"), 2);
  EXPECT_EQ(cat_growth_stage(env, at(-seconds(10))), 0);
}

TEST_F(Rows, DeathAndRevival) {
  add_cat("c1");
  auto h = held();
  ASSERT_TRUE(run(h.db(), "UPDATE purrnest_cats SET affection = 7, is_active = 1, illness = 'cold' WHERE id = 'c1'"));
  ASSERT_TRUE(mark_cat_dead(h.conn(), "c1", "illness"));
  auto dead = *load_cat(h.conn(), "c1");
  EXPECT_TRUE(dead.is_dead);
  EXPECT_FALSE(dead.is_active);
  EXPECT_EQ(dead.death_cause, "illness");
  // Revival halves the affection in whole numbers, 7 to 3, clears the illness and leaves the cat
  // inactive. The last argument picks the stats: 50 with false, 100 with true.
  auto back = revive_cat_row(h.conn(), "c1", false);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->is_dead);
  EXPECT_EQ(back->affection, 3);
  EXPECT_EQ(back->hunger, 50);
  EXPECT_EQ(back->illness, std::nullopt);
  EXPECT_FALSE(back->is_active);
  EXPECT_EQ(revive_cat_row(h.conn(), "c1", true)->energy, 100);
}

TEST_F(Rows, InventoryNeverGoesBelowZero) {
  auto h = held();
  ASSERT_TRUE(add_inventory_item(h.conn(), "fish", "food", 1));
  ASSERT_TRUE(add_inventory_item(h.conn(), "crown", "decoration", 1));
  // Leaves a worn item at quantity 0, a state the later add has to raise to 1 without taking the
  // item off.
  ASSERT_TRUE(run(h.db(), "UPDATE purrnest_inventory SET equipped = 1, quantity = 0 WHERE item_id = 'crown'"));
  EXPECT_TRUE(*consume_inventory_item(h.conn(), "fish"));
  EXPECT_FALSE(*consume_inventory_item(h.conn(), "fish"));
  EXPECT_FALSE(*consume_inventory_item(h.conn(), "nothing"));
  // The type given here is ignored because the row exists: only the quantity grows, and
  // "decoration" and the equipped flag stay.
  ASSERT_TRUE(add_inventory_item(h.conn(), "crown", "other", 1));
  auto inv = *list_inventory(h.conn());
  ASSERT_EQ(inv.size(), 1u);  // fish at 0 and not equipped is left out
  EXPECT_EQ(inv[0].item_type, "decoration");
  EXPECT_EQ(inv[0].quantity, 1);
  EXPECT_TRUE(inv[0].equipped);
}

TEST_F(Rows, MoodsAndTheirDiaryLines) {
  struct Case {
    int h, p, e;
    std::string_view mood;
  };
  // The cases sit close to the borders and settle the precedence: {80, 60, 70} is happy but {80,
  // 59, 80} only content, and a 9 in the third place gives exhausted although the other two are
  // 100.
  for (const auto& c : {Case{10, 10, 50, "angry"}, Case{50, 50, 10, "exhausted"}, Case{20, 80, 80, "sad"},
                        Case{30, 40, 40, "neutral"}, Case{80, 60, 70, "happy"}, Case{80, 59, 80, "content"},
                        Case{100, 100, 9, "exhausted"}}) {
    EXPECT_EQ(cat_mood(c.h, c.p, c.e), c.mood) << c.h << "," << c.p << "," << c.e;
  }
  auto before = add_cat("c1");
  before.personality = "gentle";
  before.affection = 199;
  before.hunger = 15;
  auto after = before;
  after.affection = 203;
  after.hunger = 90;
  after.happiness = 90;
  auto h = held();
  // Compares the two snapshots and writes one line for the level reached between affection 199 and
  // 203, then one for the changed mood. The list is newest first, so the level line is at index 1.
  cat_mood_diary_event(h.conn(), before, after);
  auto diary = *list_diary(h.conn(), 10);
  ASSERT_EQ(diary.size(), 2u);
  EXPECT_EQ(diary[1].event_desc, "温柔的 橘猫 安静地成长到了 Lv.2，轻轻蹭了蹭你");
  EXPECT_EQ(diary[0].event_type, "mood_happy");
}

TEST_F(Rows, TheDiaryKeepsItsNewest200) {
  auto h = held();
  for (int i = 0; i < 201; ++i) {
    // One second apart, so the entries have distinct times and their order is certain.
    clock().advance(seconds(1));
    ASSERT_TRUE(append_diary_entry(h.conn(), std::nullopt, std::nullopt, "decompose", "e" + std::to_string(i)));
  }
  EXPECT_EQ(*query_int(h.db(), "SELECT COUNT(*) FROM purrnest_diary"), 200);
  // Asks for more than is kept: of e0 to e200 only e0 has been dropped. An entry without a cat
  // reads back with an empty cat_id.
  auto all = *list_diary(h.conn(), 500);
  EXPECT_EQ(all.front().event_desc, "e200");
  EXPECT_EQ(all.back().event_desc, "e1");
  EXPECT_EQ(all.front().cat_id, "");
}

TEST_F(Rows, ADiaryLineInsideAnActionsTransactionGoesWithIt) {
  auto h = held();
  {
    // The append has to join this open transaction instead of committing by itself; otherwise the
    // line would outlive the action it describes.
    auto tx = h.db().transaction_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(append_diary_entry(h.conn(), std::string("c1"), std::string("橘猫"), "merge", "融合了"));
    // the action's later step failed: no commit
  }
  EXPECT_EQ(*query_int(h.db(), "SELECT COUNT(*) FROM purrnest_diary"), 0);
  ASSERT_TRUE(append_diary_entry(h.conn(), std::string("c1"), std::string("橘猫"), "merge", "融合了"));
  EXPECT_EQ(*query_int(h.db(), "SELECT COUNT(*) FROM purrnest_diary"), 1);
}

TEST_F(Rows, NotesByCatAndWithout) {
  auto h = held();
  auto a = insert_cat_note(h.conn(), std::string("c1"), "一");
  auto b = insert_cat_note(h.conn(), std::nullopt, "二");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(core::to_json(*b).dump(), R"({"id":2,"cat_id":null,"content":"二","created_at":"2026-03-10T08:00:00+00:00"})");
  EXPECT_EQ(list_cat_notes(h.conn(), std::string("c1"), 50)->size(), 1u);
  // Without a cat id the list covers all notes, including those of c1, not just the notes that
  // belong to no cat.
  EXPECT_EQ(list_cat_notes(h.conn(), std::nullopt, 50)->size(), 2u);
  EXPECT_EQ(list_cat_notes(h.conn(), std::nullopt, 0)->size(), 0u);
  EXPECT_TRUE(delete_cat_notes_of_cat(h.conn(), "c1"));
  // Deleting for a cat without notes is a success, so callers need not check first.
  EXPECT_TRUE(delete_cat_notes_of_cat(h.conn(), "none"));
  EXPECT_EQ(list_cat_notes(h.conn(), std::nullopt, 50)->size(), 1u);
}

TEST(Multiplier, HolidaysAndWeekends) {
  struct Case {
    const char* date;
    double factor;
  };
  // The factor depends on the full date, not on month and day: 24 October is 1.0 in 2025, a
  // Friday, and 1.5 in 2026, a Saturday. Monday 26 October 2026 still gets 1.8, so weekdays can
  // carry a factor too.
  for (const auto& c : {Case{"2024-02-14", 1.5}, Case{"2026-02-14", 1.5}, Case{"2027-01-10", 2.0},
                        Case{"2025-10-24", 1.0}, Case{"2026-10-24", 1.5}, Case{"2026-12-31", 2.0},
                        Case{"2025-01-16", 1.0}, Case{"2029-05-02", 1.0}, Case{"2026-10-26", 1.8}}) {
    EXPECT_EQ(points_multiplier_for(c.date), c.factor) << c.date;
  }
}

TEST(Multiplier, FollowsTheLocalDateOfTZ) {
  zv_testing::TempDir dir;
  std::optional<zv_testing::ScopedEnvOverride> tz;
  // 17:00 UTC on Saturday 19 December: already Sunday the 20th in Shanghai.
  auto env = testing::fixed_env(dir.path(), "2026-12-19T17:00:00Z");
  // emplace destroys the previous override before it makes the new one, so only one TZ setting is
  // in force at a time.
  tz.emplace("TZ", "Asia/Shanghai");
  EXPECT_EQ(env.local_date(), "2026-12-20");
  EXPECT_EQ(current_points_multiplier(env), 2.0);
  tz.emplace("TZ", "America/New_York");
  EXPECT_EQ(env.local_date(), "2026-12-19");
  // 03:00 UTC on 16 January: still Thursday the 15th in New York, Friday the 16th in Shanghai.
  auto jan = testing::fixed_env(dir.path(), "2026-01-16T03:00:00Z");
  EXPECT_EQ(current_points_multiplier(jan), 2.0);  // 15 January, the last day of the floor
  tz.emplace("TZ", "Asia/Shanghai");
  EXPECT_EQ(current_points_multiplier(jan), 1.0);  // Friday 16 January
}

TEST(Weeks, IsoWeeksOfTheUtcDate) {
  auto at = [](const char* t) { return week_key_of(*core::parse_rfc3339(t)); };
  // ISO weeks start on Monday and belong to the year of their Thursday: 29 December 2025 is
  // already 2026-W01, and Friday 1 January 2027 still 2026-W53.
  EXPECT_EQ(at("2026-01-01T12:00:00Z"), "2026-W01");
  EXPECT_EQ(at("2025-12-29T00:00:00Z"), "2026-W01");
  EXPECT_EQ(at("2027-01-01T00:00:00Z"), "2026-W53");
  EXPECT_EQ(at("2027-01-04T00:00:00Z"), "2027-W01");
  EXPECT_EQ(at("2026-02-15T23:59:59Z"), "2026-W07");
  // The date is taken in UTC: 23:59:59 at −05:00 is 04:59:59 on the next day.
  EXPECT_EQ(today_text(*core::parse_rfc3339("2026-12-14T23:59:59-05:00")), "2026-12-15");
}

TEST(Weeks, ChallengeOfTheWeekByHash) {
  // The ids are written out so that a change to the pick shows up here; it would give weeks
  // already under way a different challenge.
  EXPECT_EQ(pick_weekly_challenge("2026-W01").challenge_id, "cure_2");
  EXPECT_EQ(pick_weekly_challenge("2026-W51").challenge_id, "feed_20");
  EXPECT_EQ(pick_weekly_challenge("2026-W53").challenge_id, "feed_20");
  EXPECT_EQ(pick_weekly_challenge("2027-W01").challenge_id, "water_20");
}

TEST_F(Rows, WeeklyAndDailyProgressStayInRange) {
  auto h = held();
  // 2026-03-10 is in 2026-W11.
  const std::string week = current_week_key(h.env());
  const auto& def = pick_weekly_challenge(week);
  ASSERT_TRUE(ensure_weekly_challenge(h.conn(), week, def.challenge_id));
  ASSERT_TRUE(add_weekly_challenge_progress(h.conn(), week, 3));
  // Progress stops at 0 instead of −7. The next step proves that 0 is what was stored: adding 25
  // gives 25, not 18.
  ASSERT_TRUE(add_weekly_challenge_progress(h.conn(), week, -10));
  EXPECT_EQ(ensure_weekly_challenge(h.conn(), week, def.challenge_id)->progress, 0);
  ASSERT_TRUE(add_weekly_challenge_progress(h.conn(), week, 25));
  EXPECT_EQ(ensure_weekly_challenge(h.conn(), week, def.challenge_id)->progress, 25);

  ASSERT_TRUE(run(h.db(), "INSERT INTO purrnest_daily_tasks (task_date, task_id, task_name, task_desc, target, progress) "
                          "VALUES ('2026-03-10', 'feed_cat_3', 'n', 'd', 3, 1)"));
  // Daily progress is also capped at its target: 1 + 5 stops at 3, and 3 − 9 at 0.
  ASSERT_TRUE(add_daily_task_progress(h.conn(), "2026-03-10", "feed_cat_3", 5));
  EXPECT_EQ(list_daily_tasks(h.conn(), "2026-03-10")->at(0).progress, 3);
  ASSERT_TRUE(add_daily_task_progress(h.conn(), "2026-03-10", "feed_cat_3", -9));
  EXPECT_EQ(list_daily_tasks(h.conn(), "2026-03-10")->at(0).progress, 0);
  // No task row exists for this date, and that is not an error.
  EXPECT_TRUE(add_daily_task_progress(h.conn(), "2026-03-11", "feed_cat_3", 1));
}

TEST_F(Rows, AdvanceTouchesOnlyThisWeeksChallenge) {
  auto h = held();
  // The difference is negative, so this moves the clock back from March into the first ISO week,
  // whose challenge is known.
  clock().advance(*core::parse_rfc3339("2026-01-01T10:00:00Z") - h.env().now());  // 2026-W01: cure_2
  // An action of another kind must not even create the week's row; the matching one below creates
  // it and counts 1.
  advance_weekly_challenge(h.conn(), "feed", 1);
  EXPECT_EQ(*query_int(h.db(), "SELECT COUNT(*) FROM purrnest_weekly_challenge"), 0);
  advance_weekly_challenge(h.conn(), "cure_cat", 1);
  EXPECT_EQ(ensure_weekly_challenge(h.conn(), "2026-W01", "cure_2")->progress, 1);
}

TEST_F(Rows, WorkRootCountsAndItsFirstRunTime) {
  auto h = held();
  const auto& env = h.env();
  EXPECT_EQ(count_app_sessions(env), 0u);
  std::filesystem::create_directories(root() / "sessions" / "s1");
  std::ofstream(root() / "sessions" / "note.txt") << "x";
  // Every entry directly in the sessions folder counts, the plain file as well as the directory.
  EXPECT_EQ(count_app_sessions(env), 2u);
  auto none = testing::fixed_env(dir_.path() / "missing", "2026-03-10T08:00:00Z");
  EXPECT_EQ(days_since_workdir_created(none), 0u);

  const auto now = env.now();
  // The count starts at 1 on the first day: 10 minutes give 1 and 36 hours give 2. A start in the
  // future also gives 1 rather than 0 or less.
  EXPECT_EQ(days_since(now - minutes(10), now), 1u);
  EXPECT_EQ(days_since(now - hours(36), now), 2u);
  EXPECT_EQ(days_since(now + hours(5), now), 1u);
  // A birth time is a real one or none: never the zero time some file systems report.
  if (auto born = folder_birth_time(root())) {
    EXPECT_GT(born->time_since_epoch().count(), 0);
  }

  // Where there is none, the first run's time is kept once and read back after the clock moved.
  auto first = first_run_time(env, root());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, now);
  const auto file = root() / ".purrnest_created";
  // The marker file may be read and written by its owner alone.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  clock().advance(hours(36));
  EXPECT_EQ(*first_run_time(env, root()), now);
}

TEST_F(Rows, FarmPlotsBuildingsAndStorage) {
  auto h = held();
  auto plots = load_farm_plots(h.conn());
  ASSERT_TRUE(plots);
  ASSERT_EQ(plots->size(), 12u);
  EXPECT_TRUE((*plots)[5].unlocked);
  EXPECT_FALSE((*plots)[6].unlocked);
  // Plots are only created on an empty table, so after this delete the next load returns the three
  // left and does not refill to 12.
  ASSERT_TRUE(run(h.db(), "DELETE FROM purrnest_farm_plots WHERE plot_id > 2"));
  EXPECT_EQ(load_farm_plots(h.conn())->size(), 3u);

  auto state = build_farm_state(h.conn(), {});
  ASSERT_TRUE(state);
  ASSERT_EQ(state->buildings.size(), 3u);
  // With no building rows the levels are 0, so the costs are the plain base costs and the storage
  // has its smallest capacity.
  EXPECT_EQ(state->buildings[0].upgrade_cost, 200);
  EXPECT_EQ(state->buildings[1].upgrade_cost, 150);
  EXPECT_EQ(state->buildings[2].upgrade_cost, 300);
  EXPECT_EQ(state->storage_capacity, 50);

  ASSERT_TRUE(save_building_level(h.conn(), "storage", 3));
  ASSERT_TRUE(add_farm_inventory(h.conn(), "catnip_leaf", 4));
  ASSERT_TRUE(add_farm_inventory(h.conn(), "catnip_leaf", 2));
  // Adding 0 is accepted and leaves the sum alone: 4 + 2 + 0 = 6 used.
  ASSERT_TRUE(add_farm_inventory(h.conn(), "star_fruit_item", 0));
  state = build_farm_state(h.conn(), {});
  EXPECT_EQ(state->storage_capacity, 200);
  EXPECT_EQ(state->storage_used, 6);
  // Level 3 is past the last priced step, so the base cost is multiplied by 999.
  EXPECT_EQ(state->buildings[1].upgrade_cost, 150 * 999);
  EXPECT_EQ(*add_farm_stat(h.conn()), 1);
  EXPECT_EQ(*add_farm_stat(h.conn()), 2);
  ASSERT_TRUE(count_crop_planted(h.conn(), "catnip"));
  ASSERT_TRUE(count_crop_planted(h.conn(), "catnip"));
  EXPECT_EQ(*query_int(h.db(), "SELECT count FROM purrnest_farm_crops_planted WHERE crop_id = 'catnip'"), 2);
}

TEST(Farm, UpgradeCostsByLevel) {
  struct Case {
    std::int64_t base;
    int level;
    std::int64_t cost;
  };
  // The factors are 1, 2 and 3.5 for levels 0 to 2, and 999 for other levels, below 0 too. The
  // last case shows the rounding: 1 × 3.5 becomes 4.
  for (const auto& c : {Case{200, 0, 200}, Case{200, 1, 400}, Case{150, 2, 525}, Case{300, 2, 1050},
                        Case{300, 3, 299700}, Case{300, -1, 299700}, Case{1, 2, 4}}) {
    EXPECT_EQ(upgrade_cost_for_level(c.base, c.level), c.cost) << c.base << " at " << c.level;
  }
  EXPECT_EQ(round_i64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(round_i64(std::nan("")), 0);
  EXPECT_EQ(round_i64(-10.5), -11);
}

// Sets only what the social rules are given here; the stats keep the struct's defaults unless a
// test changes them.
PurrnestCat social_cat(std::string id, std::string personality, std::string rarity = "common") {
  PurrnestCat c;
  c.id = std::move(id);
  c.personality = std::move(personality);
  c.rarity = std::move(rarity);
  return c;
}

TEST(Social, CompatibilityAttractionAndLabels) {
  const auto a = social_cat("a", "gentle"), b = social_cat("b", "gentle");
  // Compatibility must not depend on the order of the two cats, since a pair is stored once.
  EXPECT_EQ(base_compatibility(a, b), 61);
  EXPECT_EQ(base_compatibility(b, a), 61);
  auto to = social_cat("b", "gentle", "rare");
  to.hunger = 80;
  to.happiness = 80;
  to.energy = 100;
  to.affection = 250;
  EXPECT_EQ(compute_attraction(a, to), 42);
  auto from_b = social_cat("b", "gentle");
  auto to_a = to;
  to_a.id = "a";
  // Attraction does depend on direction. Both calls have equal stats, personalities and rarities,
  // so the difference of 17 comes from the swapped ids alone.
  EXPECT_EQ(compute_attraction(from_b, to_a), 42 - 0 + 17);
  struct Label {
    int c, f, g, r;
    std::string_view label;
  };
  // The first row shows that a grudge outranks good values elsewhere. The others sit on borders:
  // 19 against 20 in the second number, 30 against 29 in the first.
  for (const auto& l : {Label{40, 90, 35, 90, "记仇中"}, Label{-11, 19, 0, 0, "水火不容"}, Label{-11, 20, 0, 0, "互相嫌弃"},
                        Label{30, 0, 0, 0, "一见如故"}, Label{29, 19, 0, 0, "初次见面"}}) {
    EXPECT_EQ(relationship_label(l.c, l.f, l.g, l.r), l.label);
  }
}

TEST_F(Rows, RelationshipsArePairsInSortedOrder) {
  auto h = held();
  auto fresh = new_cat_relationship("b", "a", 7);
  // The smaller id always goes first, so either argument order finds the same row; a prefix such
  // as "ab" sorts before "abc".
  EXPECT_EQ(fresh.cat_id_a, "a");
  EXPECT_EQ(fresh.attraction_a_to_b, -1);
  EXPECT_EQ(new_cat_relationship("abc", "ab", 0).cat_id_a, "ab");
  fresh.friendship = 30;
  ASSERT_TRUE(save_cat_relationship(h.conn(), fresh));
  fresh.compatibility = 70;
  fresh.friendship = 31;
  // Saving a stored pair updates the friendship but keeps the first compatibility, so 7 survives
  // the 70.
  ASSERT_TRUE(save_cat_relationship(h.conn(), fresh));
  auto stored = load_cat_relationship(h.conn(), "b", "a");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->compatibility, 7);
  EXPECT_EQ((*stored)->friendship, 31);
  EXPECT_EQ(list_cat_relationships(h.conn(), "b")->size(), 1u);
  EXPECT_FALSE(load_cat_relationship(h.conn(), "a", "z")->has_value());

  // Log rows keep the ids in the order given, b before a, unlike relationships, and the list for a
  // finds that cat on either side.
  ASSERT_TRUE(insert_social_log(h.conn(), "b", "a", "breed", "生了", std::nullopt));
  ASSERT_TRUE(insert_social_log(h.conn(), "a", "c", "play_chase", "追",
                                stat_changes_text({12, -8, 2}, {12, -8, 2})));
  auto logs = *list_social_logs(h.conn(), "a", 10);
  ASSERT_EQ(logs.size(), 2u);
  // The three numbers of a cat are happiness, energy and affection, while the JSON text has its
  // keys in alphabetical order.
  EXPECT_EQ(logs[0].stat_changes,
            R"({"a":{"affection":2,"energy":-8,"happiness":12},"b":{"affection":2,"energy":-8,"happiness":12}})");
  EXPECT_TRUE(core::to_json(logs[1]).find("stat_changes")->is_null());
  EXPECT_EQ(logs[1].cat_id_a, "b");
}

}  // namespace
}  // namespace purrnest_store
