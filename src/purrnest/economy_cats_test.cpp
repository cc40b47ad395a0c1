/*
 * Checks giving a cat up at two levels: the point and affection formulas directly, and the two
 * commands by name with JSON input against a game database. The command tests compare the reply
 * with rows read by SQL, so that cats, notes, diary and ledger must agree with what was answered.
 * The last test makes writes fail with SQLite triggers placed late in the transaction, to show
 * that the earlier steps are undone.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "purrnest/economy_cats.hpp"
#include "purrnest/economy_test_support.hpp"
#include "purrnest_store/diary.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;

TEST(DecomposeAndMergeRules, PointsAndGains) {
  // Covers affection below a hundred (99 adds nothing), the top (150 + 2 × 10 = 170) and an
  // unlisted rarity, which counts as common: 5 + 2 × 3 = 11.
  const std::vector<std::tuple<std::string, int, std::int64_t>> points{
      {"common", 250, 9}, {"common", 99, 5}, {"mythic", 1000, 170}, {"rare", 0, 20}, {"strange", 300, 11}};
  for (const auto& [rarity, affection, expected] : points)
    EXPECT_EQ(decompose_points_for(rarity, affection), expected) << rarity << " " << affection;
  EXPECT_EQ(merge_gain_for("rare", 75), 77);
  EXPECT_EQ(merge_gain_for("mythic", 1000), 600);
  // An unlisted rarity falls back to common's 20, and half of 1 is 0 in whole numbers.
  EXPECT_EQ(merge_gain_for("unknown", 1), 20);
}

class GiveUp : public testing::GameCommands {
 protected:
  // Inserts a cat with just the fields the two commands look at. The rarity word must be a known
  // one, since the parsed result is dereferenced unchecked.
  ps::PurrnestCat cat(std::string_view species, std::string_view rarity, int affection, bool active = false,
                      bool dead = false, int merges = 0) {
    return add_cat({std::string(species), "猫", *ps::rarity_from_word(rarity)}, [&](ps::PurrnestCat& c) {
      c.affection = affection;
      c.is_active = active;
      c.is_dead = dead;
      c.merge_count = merges;
    });
  }
  // The doubled braces are fmt's escape for literal ones; the single pair takes the id.
  std::string decompose(const ps::PurrnestCat& c) { return fmt::format(R"({{"input":{{"cat_id":"{}"}}}})", c.id); }
  std::string merge(const ps::PurrnestCat& t, const ps::PurrnestCat& m) {
    return fmt::format(R"({{"input":{{"target_cat_id":"{}","material_cat_id":"{}"}}}})", t.id, m.id);
  }
};

TEST_F(GiveUp, DecomposeByRarityAffectionAndDay) {
  const auto plain = cat("orange_tabby", "common", 250);
  with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::insert_cat_note(c, plain.id, "喜欢晒太阳")); });
  EXPECT_EQ(ok("purrnest_decompose_cat", decompose(plain)).find("points_gained")->as_int(), 9);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cats"), 0);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cat_notes"), 0);
  // The entry has no cat_id because the cat's row is gone; its name and rarity live on in the
  // text.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'decompose' AND cat_id IS NULL"), 1);
  // The weekend pays 1.5 times: 9 × 1.5 = 13.5, rounded to 14.
  set_time("2026-03-14T08:00:00Z");  // a Saturday
  EXPECT_EQ(ok("purrnest_decompose_cat", decompose(cat("orange_tabby", "common", 250))).find("points_gained")->as_int(), 14);
  // New Year's Day doubles the points: (150 + 20) × 2 = 340, booked in the ledger as that one
  // amount.
  set_time("2026-01-01T08:00:00Z");
  EXPECT_EQ(ok("purrnest_decompose_cat", decompose(cat("x", "mythic", 1000))).find("points_gained")->as_int(), 340);
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'decompose_mythic'"), 340);
  EXPECT_EQ(points(), 9 + 14 + 340);

  EXPECT_EQ(refused("purrnest_decompose_cat", decompose(cat("x", "rare", 0, true))), "不能分解正在桌面上的猫咪，请先收回");
  EXPECT_EQ(refused("purrnest_decompose_cat", decompose(cat("x", "rare", 0, false, true))), "不能分解已去世的猫咪");
  EXPECT_EQ(refused("purrnest_decompose_cat", R"({"input":{"cat_id":"nobody"}})"), "未找到猫咪");
  // The two cats left are the active and the dead one created for the refusals above.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cats"), 2);
  EXPECT_EQ(points(), 9 + 14 + 340);
}

TEST_F(GiveUp, MergeIntoACatOfTheSameSpecies) {
  // One merge short of the limit and 10 short of full affection, so a single merge reaches both
  // caps. The target is active, which is allowed; the material must not be.
  const auto target = cat("persian", "rare", 990, true, false, 4);
  const auto material = cat("persian", "rare", 75);
  auto r = ok("purrnest_merge_cats", merge(target, material));
  // The reply names the computed gain, 40 + 37, although just 10 of it fitted under 1000.
  EXPECT_EQ(r.find("affection_gained")->as_int(), 77);
  EXPECT_EQ(r.find("cat")->find("affection")->as_int(), 1000);
  EXPECT_EQ(r.find("cat")->find("merge_count")->as_int(), 5);
  EXPECT_EQ(r.find("cat")->find("last_interaction")->as_string(), "2026-03-10T08:00:00+00:00");
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cats"), 1);

  const auto another = cat("persian", "rare", 0);
  EXPECT_EQ(refused("purrnest_merge_cats", merge(target, another)), "该猫咪已达到最大融合次数 (5次)");
  const auto fresh = cat("persian", "rare", 0);
  struct Case {
    std::string args, text;
  };
  // Apart from the condition under test, the cats in a case are fit to merge, so the text shows
  // which check refused. With both ids unknown the target is reported, being looked up first.
  const std::vector<Case> cases{
      {merge(fresh, fresh), "不能融合自己"},
      {merge(fresh, cat("siamese", "rare", 0)), "只能融合相同品种的猫咪"},
      {merge(fresh, cat("persian", "rare", 0, true)), "请先收回素材猫咪"},
      {merge(fresh, cat("persian", "rare", 0, false, true)), "不能融合已去世的猫咪"},
      {R"({"input":{"target_cat_id":"none","material_cat_id":"none"}})", "未找到目标猫咪"},
      {fmt::format(R"({{"input":["{}","none"]}})", fresh.id), "未找到素材猫咪"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("purrnest_merge_cats", c.args), c.text) << c.args;
  // Target, another, fresh and the three cats made inside the table: no refused merge deleted its
  // material.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cats"), 6);
  EXPECT_EQ(sql_int("SELECT merge_count FROM purrnest_cats WHERE id = '" + fresh.id + "'"), 0);
}

// A write that fails half-way (the disk full) leaves the cats, their notes and the points as
// they were: each action is one transaction.
TEST_F(GiveUp, AFailedWriteLeavesDecomposeAndMergeUndone) {
  // RAISE(ABORT) makes the matching write fail with the given message, which the command must pass
  // on in its refusal.
  const auto fail_on = [&](std::string_view when) {
    with_conn([&](ps::Conn& c) {
      ASSERT_TRUE(ps::run(c.db, fmt::format("CREATE TRIGGER fail_write {} BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END", when)));
    });
  };
  const auto drop_failure = [&] { with_conn([](ps::Conn& c) { ASSERT_TRUE(ps::run(c.db, "DROP TRIGGER fail_write")); }); };
  const auto notes = [&](const ps::PurrnestCat& k) { return sql_int("SELECT COUNT(*) FROM purrnest_cat_notes WHERE cat_id = '" + k.id + "'"); };

  // Decompose: the notes and the cat are deleted before the points are added.
  const auto given_up = cat("orange_tabby", "common", 250);
  with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::insert_cat_note(c, given_up.id, "喜欢晒太阳")); });
  // The ledger row comes after both deletes, so the cat and its note can be there afterwards only
  // if the transaction was rolled back.
  fail_on("BEFORE INSERT ON purrnest_points_log");
  EXPECT_NE(refused("purrnest_decompose_cat", decompose(given_up)).find("database or disk is full"), std::string::npos);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cats WHERE id = '" + given_up.id + "'"), 1);
  EXPECT_EQ(notes(given_up), 1);
  EXPECT_EQ(points(), 0);
  drop_failure();

  // Merge: the target is raised before the material is deleted.
  const auto target = cat("persian", "rare", 100, false, false, 2);
  const auto material = cat("persian", "rare", 75);
  with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::insert_cat_note(c, material.id, "素材")); });
  // By this point the material's note has been deleted and the target updated, so both must be
  // restored.
  fail_on("BEFORE DELETE ON purrnest_cats");
  EXPECT_NE(refused("purrnest_merge_cats", merge(target, material)).find("database or disk is full"), std::string::npos);
  EXPECT_EQ(sql_int("SELECT affection FROM purrnest_cats WHERE id = '" + target.id + "'"), 100);
  EXPECT_EQ(sql_int("SELECT merge_count FROM purrnest_cats WHERE id = '" + target.id + "'"), 2);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cats WHERE id = '" + material.id + "'"), 1);
  EXPECT_EQ(notes(material), 1);
  drop_failure();
  // The count goes from 2 to 3: the failed attempt used up no merge, and the same pair can be
  // merged once the writes work again.
  EXPECT_EQ(ok("purrnest_merge_cats", merge(target, material)).find("cat")->find("merge_count")->as_int(), 3);
}

}  // namespace
}  // namespace purrnest
