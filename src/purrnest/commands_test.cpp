/*
 * Sends JSON arguments to the game's commands and checks the replies and refusals as the page
 * would get them. Where a test needs existing rows, it writes them straight into the store through
 * with_conn and then reads them back through the commands. The clock is fixed, so timestamps can
 * be compared as literals. The last test leaves the command table out and parses input records
 * directly from JSON text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/record.hpp"
#include "purrnest/command_test_support.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"
#include "purrnest_store/test_support.hpp"

namespace purrnest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Commands : public testing::GameCommandTest {
 protected:
  Commands() : GameCommandTest("purrnest-cmd") {}
  void SetUp() override {
    // The environment must be set before open_game uses it. Its clock stays at this instant, which
    // is why created_at can be compared as text below.
    env_ = purrnest_store::testing::fixed_env(dir_.path() / "work", "2026-03-10T08:00:00Z");
    open_game(env_);
  }
  // The reply as the page receives it.
  std::string ok(std::string_view name, std::string_view args = "{}") { return succeeds(name, args).body; }
  purrnest_store::GameEnv env_;
};

TEST_F(Commands, RepliesAreBareValues) {
  EXPECT_EQ(ok("purrnest_get_profile"),
            R"({"points":0,"total_points_earned":0,"created_at":"2026-03-10T08:00:00+00:00","last_daily_reward":null,"consecutive_days":0,"gacha_pity":0})");
  EXPECT_EQ(ok("purrnest_has_cat"), "false");
  EXPECT_EQ(ok("purrnest_list_cats"), "[]");
  EXPECT_EQ(ok("purrnest_get_active_cat"), "null");
  EXPECT_EQ(ok("purrnest_get_active_cats"), "[]");
  EXPECT_EQ(ok("purrnest_farm_get_inventory"), "[]");
  with_conn([&](purrnest_store::Conn& c) {
    auto cat = purrnest_store::roll_species_and_gender(c.env, {"orange_tabby", "橘猫", purrnest_store::Rarity::Common});
    cat.is_active = true;
    ASSERT_TRUE(purrnest_store::insert_cat(c, cat));
    ASSERT_TRUE(purrnest_store::add_farm_inventory(c, "catnip_leaf", 3));
    // Stored like catnip_leaf, yet the inventory expected below has one entry: a stock row can be
    // left out of the reply without making the command fail.
    ASSERT_TRUE(purrnest_store::add_farm_inventory(c, "retired_product", 3));
  });
  EXPECT_EQ(ok("purrnest_has_cat"), "true");
  auto active = core::parse_json(ok("purrnest_get_active_cat"));
  ASSERT_TRUE(active && active->is_object());
  EXPECT_EQ(active->find("name")->as_string(), "橘猫");
  EXPECT_EQ(core::parse_json(ok("purrnest_get_active_cats"))->size(), 1u);
  EXPECT_EQ(ok("purrnest_farm_get_inventory"),
            R"([{"item_id":"catnip_leaf","name":"猫薄荷叶","description":"新鲜的猫薄荷叶，猫咪超爱","quantity":3,"feed_hunger":10,"feed_happiness":25,"feed_energy":5}])");
}

TEST_F(Commands, NotesAreTrimmedCheckedStoredAndDeleted) {
  EXPECT_EQ(refused("purrnest_add_cat_note", R"({"input":{"content":" \u3000\n\t "}})"), "笔记内容不能为空");
  std::string text;
  // The limit counts characters, not bytes: 500 of these take 1500 bytes in UTF-8 and still fit,
  // while one more is refused. Trimming comes first, so 500 with two blanks on either side pass as
  // well.
  for (int i = 0; i < 500; ++i) text += "猫";
  EXPECT_EQ(refused("purrnest_add_cat_note", R"({"input":{"content":")" + text + R"(猫"}})"), "笔记内容过长（最多500字）");
  auto long_note = core::parse_json(ok("purrnest_add_cat_note", R"({"input":{"content":"  )" + text + R"(  "}})"));
  EXPECT_EQ(long_note->find("content")->as_string(), text);

  // In array form the values go by position, cat_id and then content. The cat does not exist yet,
  // so the note is refused and the next check finds nothing stored for it.
  EXPECT_EQ(refused("purrnest_add_cat_note", R"({"input":["c1"," 喜欢晒太阳 "]})"), "未找到猫咪");
  EXPECT_EQ(core::parse_json(ok("purrnest_get_cat_notes", R"({"input":{"cat_id":"c1"}})"))->size(), 0u);
  with_conn([](purrnest_store::Conn& c) {
    auto cat = purrnest_store::roll_species_and_gender(c.env, {"orange_tabby", "橘猫", purrnest_store::Rarity::Common});
    cat.id = "c1";
    ASSERT_TRUE(purrnest_store::insert_cat(c, cat));
  });
  auto note = core::parse_json(ok("purrnest_add_cat_note", R"({"input":["c1"," 喜欢晒太阳 "]})"));
  ASSERT_TRUE(note);
  // The id is 2 because the long note took 1 and the refused attempts used none up.
  EXPECT_EQ(note->dump(), R"({"id":2,"cat_id":"c1","content":"喜欢晒太阳","created_at":"2026-03-10T08:00:00+00:00"})");
  EXPECT_EQ(core::parse_json(ok("purrnest_get_cat_notes", R"({"input":{"cat_id":"c1"}})"))->size(), 1u);
  // Without cat_id the list also holds the long note, which belongs to no cat. The array form
  // below passes null for the cat and 1 as the limit.
  EXPECT_EQ(core::parse_json(ok("purrnest_get_cat_notes", R"({"input":{}})"))->size(), 2u);
  EXPECT_EQ(ok("purrnest_get_cat_notes", R"({"input":[null,1]})").front(), '[');
  EXPECT_EQ(core::parse_json(ok("purrnest_get_cat_notes", R"({"input":[null,1]})"))->size(), 1u);

  EXPECT_EQ(ok("purrnest_delete_cat_note", R"({"input":{"note_id":2}})"), "null");
  EXPECT_EQ(refused("purrnest_delete_cat_note", R"({"input":{"note_id":2}})"), "笔记不存在: 2");
  EXPECT_EQ(core::parse_json(ok("purrnest_get_cat_notes", R"({"input":{"cat_id":"c1"}})"))->size(), 0u);
}

TEST_F(Commands, DiaryLimit) {
  with_conn([](purrnest_store::Conn& c) {
    // Ten entries more than the default limit, so a reply of 50 can be told from a reply of
    // everything.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(purrnest_store::append_diary_entry(c, std::nullopt, std::nullopt, "decompose", "d"));
  });
  EXPECT_EQ(core::parse_json(ok("purrnest_get_diary"))->size(), 50u);
  // null counts as no limit given, whereas 0 is a real limit and returns an empty list.
  EXPECT_EQ(core::parse_json(ok("purrnest_get_diary", R"({"limit":null})"))->size(), 50u);
  EXPECT_EQ(ok("purrnest_get_diary", R"({"limit":0})"), "[]");
  EXPECT_EQ(core::parse_json(ok("purrnest_get_diary", R"({"limit":500})"))->size(), 60u);
  auto first = core::parse_json(ok("purrnest_get_diary", R"({"limit":1})"));
  // The entry was written without a cat, and both cat fields come back as empty strings, not as
  // null.
  EXPECT_EQ(first->dump(),
            R"([{"cat_id":"","cat_name":"","event_type":"decompose","event_desc":"d","created_at":"2026-03-10T08:00:00+00:00"}])");
  // One above the largest signed 32-bit integer already fails in argument parsing, so the message
  // names the argument and the command. -1 does parse and gets the game's own message instead.
  EXPECT_THAT(refused("purrnest_get_diary", R"({"limit":2147483648})"),
              StartsWith("invalid args `limit` for command `purrnest_get_diary`: "));
  EXPECT_THAT(refused("purrnest_get_diary", R"({"limit":-1})"), StartsWith("数量上限不能为负数"));
}

TEST_F(Commands, BadArgumentsAreRefusedBeforeTheBodyRuns) {
  struct Case {
    const char* name;
    const char* args;
    const char* message;
  };
  // Types are matched strictly: 3.0 is no integer although it is whole, and a repeated key is an
  // error, not a case of the last one winning.
  const Case cases[] = {
      {"purrnest_delete_cat_note", R"({"input":{"note_id":3.0}})", "floating point `3.0`"},
      {"purrnest_delete_cat_note", R"({"input":{"note_id":"3"}})", "string \"3\""},
      {"purrnest_delete_cat_note", R"({})", "missing required key input"},
      {"purrnest_get_cat_notes", R"({"input":{"cat_id":5}})", "integer `5`"},
      {"purrnest_get_cat_notes", R"({"input":{"limit":2147483648}})", "2147483648"},
      {"purrnest_add_cat_note", R"({"input":{"cat_id":"c1"}})", "missing field `content`"},
      {"purrnest_add_cat_note", R"({"input":{"content":"a","content":"b"}})", "duplicate field `content`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_THAT(refused(c.name, c.args), HasSubstr(c.message));
  }
  // The duplicate case carries usable content, so a body that ran in spite of the refusal would
  // have left a note here.
  with_conn([](purrnest_store::Conn& c) {
    EXPECT_EQ(purrnest_store::list_cat_notes(c, std::nullopt, 10)->size(), 0u);
  });
}

TEST(Inputs, ObjectAndArrayForms) {
  auto together = core::from_json_text<PlayTogetherInput>(R"({"cat_a":"x","cat_b":"y"})");
  ASSERT_FALSE(together);
  // cat_a and cat_b are unknown keys, but the error names the first field that is missing.
  EXPECT_EQ(together.error().message, "missing field `cat_id_a`");
  auto product = core::from_json_text<FarmUseProductInput>(R"(["catnip_leaf","c1"])");
  ASSERT_TRUE(product);
  EXPECT_EQ(product->item_id, "catnip_leaf");
  EXPECT_EQ(product->cat_id, "c1");
  EXPECT_EQ(core::from_json_text<UpdateWeeklyChallengeInput>("[3]")->amount, 3);
  // Parsing checks the type and not the range, so -1 gets through here, as does the negative
  // amount below.
  EXPECT_EQ(core::from_json_text<FarmPlotIdInput>(R"({"plot_id":-1})")->plot_id, -1);
  EXPECT_FALSE(core::from_json_text<FarmPlotIdInput>(R"({"plot_id":"3"})"));
  EXPECT_FALSE(core::from_json_text<AddPointsInput>(R"({"amount":10.0,"reason":"x"})"));
  EXPECT_EQ(core::from_json_text<AddPointsInput>(R"({"amount":-10,"reason":"x"})")->amount, -10);
  EXPECT_EQ(core::from_json_text<SigninCalendarInput>(R"({"year":2026})").error().message, "missing field `month`");
  EXPECT_FALSE(core::from_json_text<RedeemCodeInput>(R"({"code":null})"));
  // catId is not another spelling of cat_id: the pair neither clashes as a duplicate nor changes
  // the value.
  EXPECT_EQ(core::from_json_text<SetActiveCatInput>(R"({"catId":"x","cat_id":"y"})")->cat_id, "y");
}

}  // namespace
}  // namespace purrnest
