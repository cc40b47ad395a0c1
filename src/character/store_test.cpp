/*
 * Checks the role store and the start-up steps against real files under the fixture's home folder.
 * Most tests write a store file, load it and compare the roles, or save and look at the bytes.
 * Because loads are cached by modification time, a test that must see the disk after an earlier
 * load or save uses rewrite_file, which gives the file a new time.
 */
#include "character/store.hpp"

#include "character/persona.hpp"
#include "character/souls.hpp"
#include "character/startup.hpp"
#include "testing/log_capture.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "core/toml.hpp"

using zv_testing::read_file;
using zv_testing::write_file;
namespace fs = std::filesystem;
using character::CharacterConfig;

namespace {

class StoreTest : public zv_testing::HomeTest {
 protected:
  fs::path toml() const { return settings() / "characters.toml"; }
  // Renders each role as "id:sort_order", so one comparison covers both the order and the
  // numbering. A failed load marks the test as failed and gives an empty list.
  std::vector<std::string> ids() {
    auto list = character::load_character_store();
    EXPECT_TRUE(list) << (list ? "" : list.error().message);
    std::vector<std::string> out;
    if (list)
      for (const auto& r : *list) out.push_back(r.id + ":" + std::to_string(r.sort_order));
    return out;
  }
};

TEST_F(StoreTest, RoundTripKeepsEveryFieldInDeclaredOrder) {
  CharacterConfig r;
  // The values sit at edges: quotes that need escaping, a negative order, the largest unsigned
  // 32-bit number and an optional that is present but empty.
  r.id = "a";
  r.name = "A \"quoted\"";
  r.skill_ids = {"2", "user_x"};
  r.tool_permission = character::ToolPermission::ReadOnly;
  r.sort_order = -3;
  r.heartbeat_interval_hours = 4294967295u;
  r.deleted_at = "";
  r.last_heartbeat_at = "2025-01-01T00:00:00Z";
  ASSERT_TRUE(character::save_character_store({r}));
  const std::string text = read_file(toml());
  // default_session_id is missing from this list because the role never sets it.
  const char* keys[] = {"id", "name", "avatar_emoji", "description", "welcome_message", "system_prompt",
                        "use_persona_preset", "persona_preset", "persona_prompt", "enabled", "sort_order", "skill_ids",
                        "tool_permission", "model_provider_id", "model_protocol", "model_id", "heartbeat_enabled",
                        "heartbeat_interval_hours", "heartbeat_prompt", "last_heartbeat_at", "deleted_at"};
  std::size_t pos = 0;
  for (const char* k : keys) {
    // Each search starts after the previous hit, so a key written out of order is not found. The
    // leading line break keeps "id" from matching inside "model_id".
    const auto at = text.find(std::string("\n") + k + " = ", pos);
    ASSERT_NE(at, std::string::npos) << k << " in\n" << text;
    pos = at + 1;
  }
  EXPECT_EQ(text.find("default_session_id"), std::string::npos);  // absent optionals are left out
  EXPECT_NE(text.find("deleted_at = \"\""), std::string::npos);    // a present empty one is kept

  // The same bytes with a later time, as another writer would leave them: read from the disk.
  zv_testing::rewrite_file(toml(), text);
  // Without the rewrite above, this load would return the list cached by the save, without the
  // default role.
  auto back = character::load_character_store();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);  // the default role is added in front on load
  const CharacterConfig& a = (*back)[0];  // sort_order -3 sorts before the default's 0
  // Compared as JSON, since CharacterConfig has no equality operator; this covers every field of
  // the record at once.
  EXPECT_EQ(core::to_json(a), core::to_json(r));
  EXPECT_EQ((*back)[1].id, "zelvik");
}

TEST_F(StoreTest, StrictReadingRefusesTheWholeFile) {
  // Each case breaks a single value. 2147483648 is one more than the largest i32, and -1 is below
  // the u32 range. In the last case the first role is fine, yet the load still fails as a whole.
  struct Case { const char* toml; const char* error; } cases[] = {
      {"[[characters]]\nid = \"a\"\ntool_permission = \"READ_ONLY\"\n",
       "解析 characters.toml 失败: unknown variant `READ_ONLY`, expected one of `inherit`, `all`, `read_only`, `none`"},
      {"[[characters]]\nid = \"a\"\nsort_order = 2147483648\n",
       "解析 characters.toml 失败: invalid value: integer `2147483648`, expected i32"},
      {"[[characters]]\nid = \"a\"\nheartbeat_interval_hours = -1\n",
       "解析 characters.toml 失败: invalid value: integer `-1`, expected u32"},
      {"[[characters]]\nid = 5\n", "解析 characters.toml 失败: invalid type: integer `5`, expected a string"},
      {"characters = 5\n", "解析 characters.toml 失败: invalid type: integer `5`, expected a sequence"},
      {"[[characters]]\nid = \"a\"\n[[characters]]\nid = \"b\"\nenabled = \"yes\"\n",
       "解析 characters.toml 失败: invalid type: string \"yes\", expected a boolean"},
  };
  // Each file with a time of its own, so no load is served from the cache.
  for (const auto& c : cases) {
    zv_testing::rewrite_file(toml(), c.toml);
    auto r = character::load_character_store();
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().message, c.error) << c.toml;
  }
  // Created after the loop, so the errors of the cases above are not counted.
  zv_testing::LogCapture logs;
  zv_testing::rewrite_file(toml(), "[[characters]]\nid = \"a\"\nid = \"b\"\n");
  auto dup = character::load_character_store();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message,
            "解析 characters.toml 失败: TOML parse error at line 3, column 6: Error while parsing key-value pair: cannot "
            "redefine existing string 'id'");
  // A second load of the same broken file fails again, because failures are not cached, but must
  // not log again.
  ASSERT_FALSE(character::load_character_store());
  EXPECT_EQ(logs.count(core::log::Level::Error, "解析 characters.toml 失败"), 1u);  // once, however often it is read

  // The byte 0xFF never occurs in UTF-8. The check comes before the parser, hence the prefix for
  // reading rather than the one for parsing.
  zv_testing::rewrite_file(toml(), "[[characters]]\nid = \"\xff\"\n");
  auto bad = character::load_character_store();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("读取 characters.toml 失败: ")) << bad.error().message;
}

TEST_F(StoreTest, MissingKeysTakeDefaultsAndUnknownKeysAreDropped) {
  // One unknown key at the top level and one inside a role: neither makes the load fail.
  write_file(toml(), "other = 1\n[[characters]]\nid = \"a\"\nname = \"A\"\ncolour = \"red\"\n");
  auto list = character::load_character_store();
  ASSERT_TRUE(list);
  // Index 1, since the default role is inserted in front with order 0 and a is numbered 1.
  const CharacterConfig& a = (*list)[1];
  EXPECT_EQ(a.id, "a");
  EXPECT_TRUE(a.enabled);
  EXPECT_FALSE(a.use_persona_preset);
  EXPECT_EQ(a.avatar_emoji, "\U0001F916");
  EXPECT_EQ(a.heartbeat_interval_hours, 24u);
  EXPECT_EQ(a.tool_permission, character::ToolPermission::Inherit);
  // Only known fields are held in memory, so saving the loaded list drops the unknown key from the
  // file.
  ASSERT_TRUE(character::save_character_store(*list));
  EXPECT_EQ(read_file(toml()).find("colour"), std::string::npos);
}

TEST_F(StoreTest, DefaultRoleAndNumbering) {
  // No file exists yet, so the default role comes from memory alone.
  EXPECT_EQ(ids(), std::vector<std::string>{"zelvik:0"});
  EXPECT_FALSE(fs::exists(toml()));  // loading never writes

  // Expected order and numbers after a load. In the third case a has no number and gets its index
  // 1, which ties with b's own 1, so file order decides. In the fourth, -1 is not zero, so n keeps
  // it and sorts ahead of the default role. The fifth shows that case and spaces matter when
  // looking for the default id.
  struct Case { const char* toml; std::vector<std::string> ids; } cases[] = {
      {"", {"zelvik:0"}},
      {"[[characters]]\nid = \"a\"\n[[characters]]\nid = \"b\"\n", {"zelvik:0", "a:1", "b:2"}},
      {"[[characters]]\nid = \"zelvik\"\n[[characters]]\nid = \"a\"\n[[characters]]\nid = \"b\"\nsort_order = 1\n",
       {"zelvik:0", "a:1", "b:1"}},
      {"[[characters]]\nid = \"n\"\nsort_order = -1\n", {"n:-1", "zelvik:0"}},
      {"[[characters]]\nid = \"Zelvik\"\n[[characters]]\nid = \" zelvik\"\n", {"zelvik:0", "Zelvik:1", " zelvik:2"}},
      {"[[characters]]\nid = \"d\"\nsort_order = 5\nname = \"first\"\n[[characters]]\nid = \"d\"\nsort_order = 5\n",
       {"zelvik:0", "d:5", "d:5"}},
  };
  for (const auto& c : cases) {
    zv_testing::rewrite_file(toml(), c.toml);
    EXPECT_EQ(ids(), c.ids) << c.toml;
  }
  // The file of the last case is still in place: two roles share the id d and the order 5, and the
  // first one written is returned.
  auto first = character::find_character_by_id("d");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "first");
  EXPECT_EQ(character::find_character_by_id("nobody").error().message, "聊天对象未找到: nobody");
}

TEST_F(StoreTest, CacheFollowsTheFile) {
  CharacterConfig b;
  b.id = "b";
  b.sort_order = 9;
  CharacterConfig a;
  a.id = "a";
  a.sort_order = 1;
  // Saved out of order: loads served from the cache give it back as saved.
  ASSERT_TRUE(character::save_character_store({b, character::default_character(), a}));
  // A load from the disk would have sorted these as zelvik, a, b.
  EXPECT_EQ(ids(), (std::vector<std::string>{"b:9", "zelvik:0", "a:1"}));
  // Removing the file turns its stamp from a time into an empty one, so the cached list no longer
  // matches.
  fs::remove(toml());
  EXPECT_EQ(ids(), std::vector<std::string>{"zelvik:0"});
}

TEST_F(StoreTest, ActiveListLeavesOutSoftDeleted) {
  write_file(toml(), "[[characters]]\nid = \"gone\"\ndeleted_at = \"\"\n[[characters]]\nid = \"here\"\n");
  auto active = character::load_active_characters();
  ASSERT_TRUE(active);
  // Three roles are loaded (the default, gone and here). The empty deleted_at is enough to leave
  // gone out.
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[1].id, "here");
  // Lookup by id does not filter, so callers can still reach a role in the bin.
  EXPECT_TRUE(character::find_character_by_id("gone"));
}

TEST_F(StoreTest, BrokenFileIsMovedAsideBeforeASave) {
  write_file(toml(), "this is [ not toml");
  ASSERT_TRUE(character::save_character_store({character::default_character()}));
  int broken = 0;
  // The moved file has a suffix after the fixed prefix, so the folder is searched by prefix.
  // Exactly one copy must exist, with the original bytes.
  for (const auto& e : fs::directory_iterator(settings()))
    if (e.path().filename().string().starts_with("characters.toml.broken-")) {
      ++broken;
      EXPECT_EQ(read_file(e.path()), "this is [ not toml");
    }
  EXPECT_EQ(broken, 1);
}

TEST_F(StoreTest, DefaultRoleSeeding) {
  // Absent file: seeded, with the persona of the agent settings.
  write_file(dir() / ".zelvik" / "config.toml", "[agent]\npersona_preset = \"abstract_mode\"\npersona_prompt = \"自定\"\n");
  ASSERT_TRUE(character::create_default_role());
  // The seeding save has filled the cache; the new file time forces a parse of what was really
  // written.
  zv_testing::rewrite_file(toml(), read_file(toml()));  // read back from the disk
  auto list = character::load_character_store();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].persona_preset, "abstract_mode");
  EXPECT_EQ((*list)[0].persona_prompt, "自定");
  EXPECT_EQ((*list)[0].avatar_emoji, "\U0001F431");

  // An empty store is the user's choice: nothing is added to the file.
  write_file(toml(), "characters = []\n");
  // The file exists, so the step returns before any load or write.
  ASSERT_TRUE(character::create_default_role());
  EXPECT_EQ(read_file(toml()), "characters = []\n");

  // A file we cannot read stays as it is, byte for byte.
  write_file(toml(), "broken = [");
  // Existence is all that is checked: the contents are not parsed, so broken TOML is no error
  // here.
  ASSERT_TRUE(character::create_default_role());
  EXPECT_EQ(read_file(toml()), "broken = [");

  // A path that cannot be looked at is reported, not seeded over.
  fs::remove(toml());
  // With a plain file in place of the settings folder, stat fails with ENOTDIR. Only ENOENT counts
  // as a missing store.
  fs::remove_all(settings());
  write_file(settings(), "a file where the folder should be");
  auto r = character::create_default_role();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "读取 characters.toml 失败: Not a directory");
}

TEST_F(StoreTest, DefaultFolderIsSeededFromTheWorkRootOnce) {
  const fs::path work = dir() / ".zelvik" / "work";
  write_file(work / "soul.md", "my soul");
  write_file(work / "memory" / "memory.md", "old memory");
  ASSERT_TRUE(character::seed_default_role_folder());
  EXPECT_EQ(read_file(characters() / "zelvik" / "soul.md"), "my soul");
  EXPECT_EQ(read_file(characters() / "zelvik" / "memory" / "index.md"), "old memory");

  // An existing folder, even an empty one, is not looked into.
  fs::remove_all(characters() / "zelvik");
  // The folder's existence marks seeding as done, so the work root's files, still present, are not
  // copied again.
  fs::create_directories(characters() / "zelvik");
  ASSERT_TRUE(character::seed_default_role_folder());
  EXPECT_TRUE(fs::is_empty(characters() / "zelvik"));

  // A soul.md that is a folder gives the default soul; no memory.md gives an empty index.
  fs::remove_all(characters() / "zelvik");
  fs::remove_all(work);
  // A folder is not a regular file, so seeding takes the same branch as for a missing soul.md.
  fs::create_directories(work / "soul.md");
  ASSERT_TRUE(character::seed_default_role_folder());
  EXPECT_EQ(read_file(characters() / "zelvik" / "soul.md"), character::DEFAULT_SOUL_MD);
  EXPECT_EQ(fs::file_size(characters() / "zelvik" / "memory" / "index.md"), 0u);
}

}  // namespace
