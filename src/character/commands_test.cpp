/*
 * Drives the role commands through a command table, as the page would, and compares whole JSON
 * replies, so wording and field order are part of what is pinned. The tests then look at the role
 * folders and characters.toml on disk to see what a command did or left alone. Some write
 * characters.toml by hand first, to reach states the commands do not produce, such as two roles
 * with one id. Time-dependent tests fix the clock before they act.
 */
#include "character/commands.hpp"

#include <unistd.h>

#include "character/roles.hpp"
#include "character/souls.hpp"
#include "character/store.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"

using zv_testing::read_file;
using zv_testing::write_file;
namespace fs = std::filesystem;

namespace {

// Registers only the role commands, so a test here cannot lean on another module's rows.
class RoleCommands : public zv_testing::HomeTest {
 protected:
  void SetUp() override { character::register_commands(table_); }
  // Gives back the new role's id, or an empty string when the reply carries none, so a caller can
  // assert on it.
  std::string create(const std::string& name) {
    core::Json v = data("create_character_cmd", R"({"req":{"name":)" + core::json_quote(name) + "}}");
    return v.find("id") ? v.find("id")->as_string() : std::string();
  }
  // Keeps the order of the reply, so comparing the result checks the sorting too.
  std::vector<std::string> listed(const char* cmd) {
    std::vector<std::string> out;
    core::Json v = data(cmd);
    for (const auto& r : v.items()) out.push_back(r.find("id")->as_string());
    return out;
  }
};

// An empty string passes, so the callers also check the length of the whole id.
bool is_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

TEST_F(RoleCommands, IdsDerivedFromNames) {
  // Ends are trimmed and letters lowered, then each character outside the kept set becomes one
  // underscore, and underscores at the ends go. " A  b " keeps both inner spaces as "a__b".
  // "Ünïcode" loses its leading underscore and keeps the inner one, giving "n_code". Hyphens are
  // kept, even at the ends.
  struct Case { const char* name; const char* id; } cases[] = {
      {"My Bot", "my_bot"}, {" A  b ", "a__b"}, {"__x__", "x"}, {"--A--", "--a--"}, {"Ünïcode", "n_code"},
  };
  for (const auto& c : cases) EXPECT_EQ(character::derive_character_id(c.name), c.id) << c.name;
  const std::string chinese = character::derive_character_id("小助手");
  // Nothing usable is left of a Chinese name, so the id is "char_" (5) and 32 hex digits, 37 in
  // all.
  EXPECT_EQ(chinese.size(), 37u);
  EXPECT_TRUE(chinese.starts_with("char_") && is_hex(chinese.substr(5))) << chinese;
  // A very long name still gives one bounded folder name.
  EXPECT_LE(character::derive_character_id(std::string(5000, 'a')).size(), 100u);
}

TEST_F(RoleCommands, CreateGivesTheViewAndTheRoleFiles) {
  // A blank emoji falls back to the default one on creating, and the permission is trimmed and
  // lowered. The reply is compared whole, so adding or moving a field of the view has to be
  // matched here.
  const std::string reply = call("create_character_cmd", R"({"req":{"name":"My Bot","avatar_emoji":"  ","tool_permission":" READ_ONLY "}})");
  EXPECT_EQ(reply,
            R"({"ok":true,"data":{"id":"my_bot","name":"My Bot","avatar_emoji":"🤖","description":"","welcome_message":"",)"
            R"("system_prompt":"","use_persona_preset":false,"persona_preset":"","persona_prompt":"","enabled":true,)"
            R"("sort_order":1,"skill_ids":[],"tool_permission":"read_only","model_provider_id":"","model_protocol":"",)"
            R"("model_id":"","heartbeat_enabled":false,"heartbeat_interval_hours":24,"heartbeat_prompt":"",)"
            R"("last_heartbeat_at":null,"default_session_id":null,"deleted_at":null},"error":null})");
  EXPECT_EQ(read_file(characters() / "my_bot" / "soul.md"), character::GENERIC_SOUL_MD);
  EXPECT_TRUE(fs::exists(characters() / "my_bot" / "memory" / "index.md"));

  // The default role holds "zelvik": a second name that derives to it gets a suffix.
  const std::string z = create("Zelvik");
  // "zelvik_" is 7 characters and the suffix 8 hex digits.
  EXPECT_EQ(z.size(), 15u);
  EXPECT_TRUE(z.starts_with("zelvik_") && is_hex(z.substr(7))) << z;

  // A soft-deleted role still holds its id.
  ASSERT_EQ(call("delete_character_cmd", R"({"characterId":"my_bot"})"), R"({"ok":true,"data":null,"error":null})");
  // "my bot" derives to "my_bot" again, which the deleted role still holds, so it gets a suffix
  // too. Reusing the id would hand the new role the old one's folder.
  const std::string again = create("my bot");
  EXPECT_TRUE(again.starts_with("my_bot_")) << again;
  // sort_order counts deleted roles too: my_bot 1, zelvik_x 2, the new one 3.
  EXPECT_EQ(data("get_character_cmd", R"({"characterId":")" + again + "\"}").find("sort_order")->as_int(), 3);
}

// A name longer than a list can show is refused, on creating and on renaming; nothing is stored.
TEST_F(RoleCommands, ANameOverTheCapIsRefused) {
  const std::string refused = R"({"ok":false,"data":null,"error":"聊天对象名称过长（最多 200 个字符）"})";
  // One character over the cap of 200.
  const std::string long_name(201, 'a');
  EXPECT_EQ(call("create_character_cmd", R"({"req":{"name":)" + core::json_quote(long_name) + "}}"), refused);
  // A name of 5 MiB gets the same short refusal, which does not echo the name.
  EXPECT_EQ(call("create_character_cmd", R"({"req":{"name":)" + core::json_quote(std::string(5 << 20, 'x')) + "}}"), refused);
  EXPECT_EQ(listed("list_characters_cmd"), std::vector<std::string>{"zelvik"});
  // The cap counts characters, not bytes: 200 Chinese characters are fine.
  std::string chinese;
  // 200 characters of 3 bytes each make 600 bytes, so a cap on bytes would refuse this name.
  for (int i = 0; i < 200; ++i) chinese += "猫";
  const std::string id = create(chinese);
  ASSERT_FALSE(id.empty());
  // Renaming to 201 characters is refused, and the lookup below shows that the stored name did not
  // change.
  EXPECT_EQ(call("update_character_cmd", R"({"req":{"character_id":")" + id + R"(","name":)" +
                                             core::json_quote(chinese + "猫") + "}}"),
            refused);
  EXPECT_EQ(data("get_character_cmd", R"({"characterId":")" + id + "\"}").find("name")->as_string(), chinese);
}

// Argument errors come back as plain text, not in the usual reply with "ok" and "error".
TEST_F(RoleCommands, ArgumentsAreCheckedBeforeTheBody) {
  EXPECT_EQ(call("create_character_cmd", R"({"req":{}})"),
            "invalid args `req` for command `create_character_cmd`: missing field `name`");
  // The camelCase key is not taken for "character_id": inside "req" the names are snake_case.
  EXPECT_EQ(call("update_character_cmd", R"({"req":{"characterId":"zelvik"}})"),
            "invalid args `req` for command `update_character_cmd`: missing field `character_id`");
  EXPECT_EQ(call("update_character_cmd", R"({"req":{"character_id":"zelvik","heartbeat_interval_hours":1.5}})"),
            "invalid args `req` for command `update_character_cmd`: invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(call("reorder_characters_cmd", R"({"orderedIds":"a"})"),
            "invalid args `orderedIds` for command `reorder_characters_cmd`: invalid type: string \"a\", expected a sequence");
  // The store file does not exist yet, so its absence shows that no refused call got as far as
  // saving.
  EXPECT_FALSE(fs::exists(settings() / "characters.toml"));
}

// An update is partial: a missing field keeps its value, and a null one counts as missing, so
// "enabled" stays true. Unlike creating, updating stores a blank emoji as given.
TEST_F(RoleCommands, UpdateChangesOnlyPresentFields) {
  create("bot");
  core::Json v = data("update_character_cmd",
                      R"({"req":{"character_id":"bot","enabled":null,"avatar_emoji":"  ","tool_permission":" READ_ONLY ","skill_ids":["2"]}})");
  EXPECT_EQ(v.find("avatar_emoji")->as_string(), "  ");
  EXPECT_EQ(v.find("tool_permission")->as_string(), "read_only");
  EXPECT_TRUE(v.find("enabled")->as_bool());
  // An unknown permission becomes "inherit" instead of an error, and an empty name is stored. The
  // skill ids from the first update are still there, since this one does not name them.
  v = data("update_character_cmd", R"({"req":{"character_id":"bot","tool_permission":"admin","name":""}})");
  EXPECT_EQ(v.find("tool_permission")->as_string(), "inherit");
  EXPECT_EQ(v.find("name")->as_string(), "");
  EXPECT_EQ(v.find("skill_ids")->dump(), R"(["2"])");
  EXPECT_EQ(call("update_character_cmd", R"({"req":{"character_id":"nope"}})"),
            R"({"ok":false,"data":null,"error":"聊天对象未找到: nope"})");
}

TEST_F(RoleCommands, SoftDeleteRestoreAndPurge) {
  fix_clock("2025-06-01T08:30:00.125Z");
  create("bot");
  // Both ways of deleting refuse the default role. Ids are matched exactly, with no trimming and
  // no change of case, so "Zelvik" and " zelvik" are unknown roles and not the default one.
  for (const char* cmd : {"delete_character_cmd", "permanently_delete_character_cmd"}) {
    EXPECT_EQ(call(cmd, R"({"characterId":"zelvik"})"), R"({"ok":false,"data":null,"error":"默认聊天对象 (泽维克) 不可删除"})");
    EXPECT_EQ(call(cmd, R"({"characterId":"Zelvik"})"), R"({"ok":false,"data":null,"error":"聊天对象未找到: Zelvik"})");
    EXPECT_EQ(call(cmd, R"({"characterId":" zelvik"})"), R"({"ok":false,"data":null,"error":"聊天对象未找到:  zelvik"})");
  }
  ASSERT_EQ(call("delete_character_cmd", R"({"characterId":"bot"})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(listed("list_characters_cmd"), std::vector<std::string>{"zelvik"});
  EXPECT_EQ(listed("list_deleted_characters_cmd"), std::vector<std::string>{"bot"});
  core::Json bot = data("get_character_cmd", R"({"characterId":"bot"})");
  // The stored moment keeps its milliseconds and writes the zone as "+00:00", not "Z".
  EXPECT_EQ(bot.find("deleted_at")->as_string(), "2025-06-01T08:30:00.125+00:00");
  // Soft deletion also switches the role off, and restoring switches it on again.
  EXPECT_FALSE(bot.find("enabled")->as_bool());
  EXPECT_TRUE(fs::exists(characters() / "bot"));  // a soft delete keeps the folder

  ASSERT_EQ(call("restore_character_cmd", R"({"characterId":"bot"})"), R"({"ok":true,"data":null,"error":null})");
  bot = data("get_character_cmd", R"({"characterId":"bot"})");
  EXPECT_TRUE(bot.find("deleted_at")->is_null());
  EXPECT_TRUE(bot.find("enabled")->as_bool());

  // The role is live again here: a permanent delete does not need a soft delete first.
  ASSERT_EQ(call("permanently_delete_character_cmd", R"({"characterId":"bot"})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_FALSE(fs::exists(characters() / "bot"));
  EXPECT_EQ(call("permanently_delete_character_cmd", R"({"characterId":"bot"})"),
            R"({"ok":false,"data":null,"error":"聊天对象未找到: bot"})");
}

// With two entries of one id, a purge takes out the first and leaves the shared folder, since the
// second still uses it. Only the purge of the last holder removes the folder.
TEST_F(RoleCommands, PurgeOfADuplicateIdKeepsTheFolderForTheOther) {
  write_file(settings() / "characters.toml",
       "[[characters]]\nid = \"zelvik\"\n[[characters]]\nid = \"d\"\nname = \"one\"\n[[characters]]\nid = \"d\"\nname = \"two\"\n");
  fs::create_directories(characters() / "d" / "memory");
  ASSERT_EQ(call("permanently_delete_character_cmd", R"({"characterId":"d"})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(data("get_character_cmd", R"({"characterId":"d"})").find("name")->as_string(), "two");
  EXPECT_TRUE(fs::exists(characters() / "d"));
  ASSERT_EQ(call("permanently_delete_character_cmd", R"({"characterId":"d"})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_FALSE(fs::exists(characters() / "d"));
}

// Removing the role's folder has to remove a link as a link. Following it would delete files that
// are not the role's.
TEST_F(RoleCommands, PurgeNeverFollowsLinksOutOfTheFolder) {
  create("bot");
  const fs::path outside = dir() / "outside";
  write_file(outside / "keep.txt", "mine");
  fs::create_directory_symlink(outside, characters() / "bot" / "memory" / "link");
  ASSERT_EQ(call("permanently_delete_character_cmd", R"({"characterId":"bot"})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_FALSE(fs::exists(characters() / "bot"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
}

TEST_F(RoleCommands, CleanupRemovesOnlyRolesPastThirtyDays) {
  // The clock is set to June 1, so the limit of 30 days falls on May 2 at 00:00:00. "exact" sits
  // right on it and stays, while "old" is one second earlier and goes. "junk" has a moment that
  // cannot be read, so it does not expire, and "live" was not deleted. The date of "old" has a
  // space in place of the "T", and is read all the same.
  write_file(settings() / "characters.toml",
       "[[characters]]\nid = \"zelvik\"\n"
       "[[characters]]\nid = \"exact\"\ndeleted_at = \"2025-05-02T00:00:00Z\"\n"
       "[[characters]]\nid = \"old\"\ndeleted_at = \"2025-05-01 23:59:59+00:00\"\n"
       "[[characters]]\nid = \"junk\"\ndeleted_at = \"yesterday\"\n"
       "[[characters]]\nid = \"live\"\n");
  fs::create_directories(characters() / "old");
  fs::create_directories(characters() / "exact");
  auto clock = fix_clock("2025-06-01T00:00:00Z");  // exactly 30 days after "exact"
  EXPECT_EQ(call("cleanup_expired_characters_cmd"), R"({"ok":true,"data":1,"error":null})");
  EXPECT_FALSE(fs::exists(characters() / "old"));
  EXPECT_TRUE(fs::exists(characters() / "exact"));
  EXPECT_EQ(listed("list_deleted_characters_cmd"), (std::vector<std::string>{"exact", "junk"}));

  // The file's time is taken after the first cleanup, so a needless save by the second would show.
  const auto before = fs::last_write_time(settings() / "characters.toml");
  EXPECT_EQ(call("cleanup_expired_characters_cmd"), R"({"ok":true,"data":0,"error":null})");
  EXPECT_EQ(fs::last_write_time(settings() / "characters.toml"), before);  // nothing expired: no write
  // One second more puts "exact" past the limit.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(call("cleanup_expired_characters_cmd"), R"({"ok":true,"data":1,"error":null})");
  EXPECT_FALSE(fs::exists(characters() / "exact"));
}

TEST_F(RoleCommands, ReorderCountsUnknownIdsAndKeepsUnlisted) {
  // "zelvik" has no sort_order here and is listed with 0.
  write_file(settings() / "characters.toml",
       "[[characters]]\nid = \"zelvik\"\n[[characters]]\nid = \"a\"\nsort_order = 5\n"
       "[[characters]]\nid = \"b\"\nsort_order = 6\n[[characters]]\nid = \"c\"\nsort_order = 1\n");
  // The unknown "x" takes up position 1, so "b" gets 0 and "a" gets 2. "c" is not in the list and
  // keeps its 1, which puts it between them.
  ASSERT_EQ(call("reorder_characters_cmd", R"({"orderedIds":["b","x","a"]})"), R"({"ok":true,"data":null,"error":null})");
  std::vector<std::string> order;
  const core::Json list = data("list_characters_cmd");
  for (const auto& r : list.items())
    order.push_back(r.find("id")->as_string() + ":" + std::to_string(r.find("sort_order")->as_int()));
  EXPECT_EQ(order, (std::vector<std::string>{"zelvik:0", "b:0", "c:1", "a:2"}));
}

TEST_F(RoleCommands, PersonaPresetsList) {
  // The command takes no arguments, and one it does not know is ignored.
  const std::string reply = call("get_persona_presets", R"({"anything":1})");
  auto v = core::parse_json(reply);
  ASSERT_TRUE(v);
  const auto& rows = v->find("data")->items();
  ASSERT_EQ(rows.size(), 3u);
  // Members are checked by position, because the order of the keys is part of the reply.
  EXPECT_EQ(rows[0].members()[0].first, "id");
  EXPECT_EQ(rows[0].members()[3].first, "prompt");
  EXPECT_EQ(rows[1].find("id")->as_string(), "abstract_mode");
  EXPECT_EQ(rows[2].find("name")->as_string(), "情感陪伴");
  EXPECT_EQ(rows[2].find("summary")->as_string(), "温柔、耐心、理解情绪，适合需要安抚、陪聊和慢节奏支持的场景。");
}

// Gives the role-file tests a suite name of their own over the same fixture.
class RoleFileCommands : public RoleCommands {};

TEST_F(RoleFileCommands, SoulAndIndexOfKnownRoles) {
  // The default role is in the store even before the file exists.
  core::Json soul = data("get_character_soul_cmd", R"({"characterId":"zelvik"})");
  EXPECT_EQ(soul.dump(), core::Json::object({{"character_id", "zelvik"}, {"content", character::DEFAULT_SOUL_MD}}).dump());
  create("bot");
  // Empty content is a valid soul: it is stored and read back as empty, not replaced by the
  // default.
  EXPECT_EQ(call("update_character_soul_cmd", R"({"characterId":"bot","content":""})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(call("get_character_soul_cmd", R"({"characterId":"bot"})"),
            R"({"ok":true,"data":{"character_id":"bot","content":""},"error":null})");
  EXPECT_EQ(call("update_character_memory_cmd", R"({"characterId":"bot","content":"# 索引\n"})"),
            R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(call("get_character_memory_cmd", R"({"characterId":"bot"})"),
            R"({"ok":true,"data":{"character_id":"bot","content":"# 索引\n"},"error":null})");
  // A folder without a store entry is not a role.
  EXPECT_EQ(call("get_character_soul_cmd", R"({"characterId":"ghost"})"),
            R"({"ok":false,"data":null,"error":"聊天对象未找到: ghost"})");
  // The refusal comes before any folder is made, so asking for an unknown role leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(characters() / "ghost"));
}

TEST_F(RoleFileCommands, IdsThatAreNotOneFolderNameTouchNothing) {
  // The length is given for the id with a NUL inside, since a plain literal would end at "a" and
  // be a harmless name.
  const std::string ids[] = {"../x", "a/b", "a\\b", std::string("a\0b", 3), ".", "..", "", "c:d"};
  for (const auto& id : ids) {
    const std::string arg = core::json_quote(id);
    // The id comes back quoted in the same message an unknown role gets.
    const std::string refused = R"({"ok":false,"data":null,"error":)" + core::json_quote("聊天对象未找到: " + id) + "}";
    EXPECT_EQ(call("get_character_soul_cmd", R"({"characterId":)" + arg + "}"), refused) << id;
    EXPECT_EQ(call("update_character_memory_cmd", R"({"characterId":)" + arg + R"(,"content":"x"})"), refused) << id;
    EXPECT_EQ(call("update_character_memory_detail_cmd", R"({"characterId":)" + arg + R"(,"slug":"s","content":"x"})"), refused);
    EXPECT_EQ(call("list_character_memory_slugs_cmd", R"({"characterId":)" + arg + "}"), refused) << id;
  }
  EXPECT_FALSE(fs::exists(dir() / ".zelvik" / "x"));
  // Not even the root folder of the roles was made by these calls.
  EXPECT_FALSE(fs::exists(characters()));
}

TEST_F(RoleFileCommands, DetailFiles) {
  create("bot");
  // " My Note! " is trimmed and lowered to "my note!", then the space and the "!" turn into
  // hyphens and the last one is cut: "my-note".
  EXPECT_EQ(call("update_character_memory_detail_cmd", R"({"characterId":"bot","slug":" My Note! ","content":"n"})"),
            R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(call("get_character_memory_detail_cmd", R"({"characterId":"bot","slug":"my-note"})"),
            R"({"ok":true,"data":{"character_id":"bot","content":"n"},"error":null})");
  // "index" would overwrite the index file, in either case. "---" and the Chinese name come out as
  // hyphens only, which are cut to nothing.
  for (const char* slug : {"index", "INDEX", "---", "笔记"})
    EXPECT_EQ(call("update_character_memory_detail_cmd", std::string(R"({"characterId":"bot","content":"x","slug":")") + slug + "\"}"),
              R"({"ok":false,"data":null,"error":"无效的记忆 slug"})") << slug;
  // The message names the normalized slug, not the text that was sent.
  EXPECT_EQ(call("get_character_memory_detail_cmd", R"({"characterId":"bot","slug":"Gone Note"})"),
            R"({"ok":false,"data":null,"error":"记忆条目不存在: gone-note"})");
  // Deleting an entry that does not exist succeeds, so a repeated delete does no harm.
  EXPECT_EQ(call("delete_character_memory_detail_cmd", R"({"characterId":"bot","slug":"gone"})"),
            R"({"ok":true,"data":null,"error":null})");

  // Listing gives only names that open as listed.
  const fs::path mem = characters() / "bot" / "memory";
  // Of these only "b.md" is listed: "A" and "a b" would normalize to "a" and "a-b", "notes.txt"
  // has another extension, and "x.MD" fails because the extension is matched by case.
  for (const char* f : {"b.md", "A.md", "notes.txt", "x.MD", "a b.md"}) write_file(mem / f, "t");
  // The name fits, but a folder is not an entry.
  fs::create_directories(mem / "y.md");
  EXPECT_EQ(call("list_character_memory_slugs_cmd", R"({"characterId":"bot"})"),
            R"({"ok":true,"data":["b","my-note"],"error":null})");
  // Loads each listed slug just as it was listed and expects content, which ties the listing to
  // the detail command.
  const core::Json slugs = data("list_character_memory_slugs_cmd", R"({"characterId":"bot"})");
  for (const auto& slug : slugs.items())
    EXPECT_EQ(data("get_character_memory_detail_cmd", R"({"characterId":"bot","slug":)" + core::json_quote(slug.as_string()) + "}")
                  .find("content")->as_string().empty(), false);

  EXPECT_EQ(call("delete_character_memory_detail_cmd", R"({"characterId":"bot","slug":"MY NOTE"})"),
            R"({"ok":true,"data":null,"error":null})");
  EXPECT_FALSE(fs::exists(mem / "my-note.md"));
}

}  // namespace
