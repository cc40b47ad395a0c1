/*
 * Runs the structured memory store, and the text helpers next to it, against a temporary data
 * folder. Store cases put rows in with save, insert_many or raw SQL, call the public functions and
 * read the result back through find, list or count, so they check the stored form and not the
 * struct that was passed in. The legacy import is tried once per folder in a process, so cases
 * needing another first call make a new home. The last test touches no database and pins the
 * content key, similarity and tag rules that duplicate detection and saving rest on.
 */
#include "memory/store.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "memory/test_support.hpp"
#include "memory/text.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_home.hpp"

namespace memory {
namespace {

using zv_testing::read_file;
using zv_testing::write_file;
namespace fs = std::filesystem;

class Store : public testing::MemoryHome {
 protected:
  fs::path legacy() const { return data() / "work" / "memory" / "entries.json"; }
};

// A data folder of its own for one case: the process has not looked at its legacy file yet.
struct OtherHome : zv_testing::TempHome {
  fs::path legacy() const { return data() / "work" / "memory" / "entries.json"; }
};

// `extra` is pasted in raw before the closing brace, so it has to begin with a comma and hold
// whole JSON members. The content follows the id: "a" gives "c a".
std::string legacy_entry(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","title":"t","content":"c )" + id +
         R"(","created_at":"2025-01-01 00:00:00","updated_at":"2025-01-02 00:00:00")" + extra + "}";
}

TEST_F(Store, LegacyFileIsImportedOnceAndRenamed) {
  zv_testing::LogCapture logs;
  // Three entries with two distinct ids: the second "a" repeats the first, so the log below
  // reports imported 2 of total 3.
  write_file(legacy(), R"({"version":1,"entries":[)" +
                           legacy_entry("a", R"(,"memory_type":" Procedural ","scope":"team","character_id":"r1")") + "," +
                           legacy_entry("b", R"(,"memory_type":"facts","salience":1.7)") + "," + legacy_entry("a") +
                           "]}");
  ASSERT_TRUE(ensure_memory_store_migrated());
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_TRUE(fs::exists(legacy().string() + ".bak"));
  ASSERT_EQ(logs.count(core::log::Level::Info, "已从 entries.json 迁移结构化记忆到 SQLite"), 1u);
  for (const auto& r : logs.records())
    if (r.message.starts_with("已从")) {
      EXPECT_EQ(r.fields, R"({"imported":2,"total":3})");
    }

  auto a = find_memory_entry("a");
  ASSERT_TRUE(a && *a);
  // The first "a" won, as the repeated one carries no memory_type and would have read as semantic.
  // " Procedural " was trimmed and lower-cased, while the unknown scope "team" fell back to
  // global.
  EXPECT_EQ((*a)->memory_type, "procedural");
  EXPECT_EQ((*a)->scope, "global");
  EXPECT_EQ((*a)->character_id, std::nullopt);  // imported entries belong to no role
  auto b = find_memory_entry("b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->memory_type, "semantic");
  // The unknown kind "facts" became semantic, and salience 1.7 was clamped to the top of its
  // range.
  EXPECT_EQ((*b)->salience, 1.0);

  // A file that appears later in the same process (a command could write one) is never read.
  write_file(legacy(), R"({"entries":[)" + legacy_entry("late") + "]}");
  // Succeeds without looking at the folder again, so "late" must be absent afterwards.
  ASSERT_TRUE(ensure_memory_store_migrated());
  EXPECT_FALSE(*find_memory_entry("late"));

}

TEST_F(Store, ALegacyFileFindingRowsInTheTableIsNotImported) {
  // As a later process finds the rows an earlier one imported: nothing imported, the file stays.
  save(entry("kept", "c"));
  write_file(legacy(), R"({"entries":[)" + legacy_entry("c") + "]}");
  // One row is enough to stop the import. That is a success, and the file keeps its name because
  // the rename belongs to an import that took place.
  ASSERT_TRUE(ensure_memory_store_migrated());
  EXPECT_TRUE(fs::exists(legacy()));
  EXPECT_EQ(*count_memory_entries(true, std::nullopt), 1);
}

TEST_F(Store, BrokenLegacyFileFailsTheFirstCallAndIsNotReadAgain) {
  // The third text lacks created_at, and the fourth has a negative hit_count, which the unsigned
  // field cannot hold. Such an entry fails the import instead of being skipped or given a default.
  const struct {
    const char* text;  // nullptr: a folder in its place
    const char* error_start;
  } cases[] = {
      {"{not json", "解析旧版结构化记忆失败 "},
      {nullptr, "结构化记忆迁移失败，路径不是文件: "},
      {R"({"entries":[{"id":"x","title":"t","content":"c","updated_at":"u"}]})", "解析旧版结构化记忆失败 "},
      {R"({"entries":[{"id":"x","title":"t","content":"c","created_at":"c","updated_at":"u","hit_count":-1}]})",
       "解析旧版结构化记忆失败 "},
  };
  for (const auto& c : cases) {
    // A new folder for each case: in a shared one the first attempt would use up the import and
    // the later texts would not be read.
    OtherHome home;
    if (c.text) write_file(home.legacy(), c.text);
    else fs::create_directories(home.legacy());
    auto r = ensure_memory_store_migrated();
    ASSERT_FALSE(r) << c.error_start;
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << r.error().message;
    // The import is tried once per process (at start-up): later readers go on without it.
    EXPECT_TRUE(query_memory_entries_by_scope("global", std::nullopt, std::nullopt));
    EXPECT_TRUE(fs::exists(home.legacy()));
  }
  {
    // A link in its place is not followed.
    OtherHome home;
    // The target is a valid file in the same folder, so the link itself is the one thing that can
    // make the import fail. The count of 0 shows that nothing was read through it.
    write_file(home.legacy().parent_path() / "elsewhere.json", R"({"entries":[)" + legacy_entry("l") + "]}");
    fs::create_symlink("elsewhere.json", home.legacy());
    auto linked = ensure_memory_store_migrated();
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().message.starts_with("结构化记忆迁移失败，路径不是文件: ")) << linked.error().message;
    EXPECT_EQ(*count_memory_entries(true, std::nullopt), 0);
  }
  // Blank and empty files import nothing and stay where they are.
  for (const char* text : {"  \n", R"({"entries":[]})"}) {
    // Blank text counts as an empty file here, not as a parse error.
    OtherHome home;
    write_file(home.legacy(), text);
    EXPECT_TRUE(ensure_memory_store_migrated());
    EXPECT_TRUE(fs::exists(home.legacy()));
  }
}

TEST_F(Store, SaveNormalisesAndKeepsCreationAndSession) {
  auto e = entry("e1", "内容");
  e.salience = -0.2;
  e.confidence = 3;
  // Longer than the 256 characters that are kept; the third save below checks the cut.
  e.workspace_id = std::string(300, 'w');
  e.source_session_id = "s1";
  e.memory_type = "EPISODIC";
  save(e);
  auto again = entry("e1", "新内容", "2026-03-02 00:00:00");
  // A replaced row keeps its first created_at, so this later date must not show up in what is read
  // back.
  again.created_at = "2099-01-01 00:00:00";
  // A blank workspace id is stored as none.
  again.workspace_id = "   ";
  save(again);
  auto got = find_memory_entry("e1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->content, "新内容");
  EXPECT_EQ((*got)->created_at, "2026-03-01 10:00:00");
  EXPECT_EQ((*got)->source_session_id, "s1");  // a save without one keeps the stored one
  EXPECT_EQ((*got)->workspace_id, std::nullopt);
  EXPECT_EQ((*got)->memory_type, "semantic");

  // The same id once more, now with the out-of-range values: salience -0.2 becomes 0.0, confidence
  // 3 becomes 1.0 and "EPISODIC" is lower-cased.
  save(e);
  got = find_memory_entry("e1");
  EXPECT_EQ((*got)->salience, 0.0);
  EXPECT_EQ((*got)->confidence, 1.0);
  EXPECT_EQ((*got)->workspace_id, std::string(256, 'w'));
  EXPECT_EQ((*got)->memory_type, "episodic");
  // Pins the names and order of the JSON members, so reordering the record's fields fails here.
  EXPECT_TRUE(core::Codec<MemoryEntry>::write(**got).dump().starts_with(
      R"({"id":"e1","title":"e1","content":"内容","tags":[],"enabled":true,"source":"manual","source_session_id":"s1",)"
      R"("memory_type":"episodic","scope":"global","workspace_id":"wwww)"));
}

TEST_F(Store, RowsWithBadValuesReadWithFallbacksAndMissingTextsFail) {
  // Raw SQL goes round the normalisation in save, leaving the read side to cope: bad tags read as
  // an empty list, enabled 5 as true, the text salience as the default 0.6 and hit_count -3 as 0.
  exec("INSERT INTO memory_entries (id, title, content, tags, enabled, created_at, updated_at, salience, hit_count) "
       "VALUES ('r', 't', 'c', 'not json', 5, 'a', 'b', 'high', -3)");
  auto got = find_memory_entry("r");
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message);
  EXPECT_TRUE((*got)->tags.empty());
  EXPECT_TRUE((*got)->enabled);
  EXPECT_EQ((*got)->salience, 0.6);
  EXPECT_EQ((*got)->hit_count, 0u);
  // X'41' is a blob, not text. A required text column has no fallback, so one such row fails the
  // whole list.
  exec("UPDATE memory_entries SET title = X'41' WHERE id = 'r'");
  auto listed = list_memory_entries(true, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message.starts_with("解析记忆失败: ")) << listed.error().message;
}

TEST_F(Store, ListsPageByUpdateTimeAndRole) {
  // More rows than kMaxMemoryPage, so that a capped limit and no limit give different sizes. A
  // higher number means a newer row.
  insert_many(5010);
  exec("UPDATE memory_entries SET character_id = 'r1', enabled = 0 WHERE id = 'bulk-5010'");
  auto page = [](std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                 std::optional<std::string> role = std::nullopt, bool all = true) {
    auto r = list_memory_entries(all, limit, offset, role);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<MemoryEntry>{};
  };
  EXPECT_TRUE(page(0, std::nullopt).empty());
  // 7000 is capped at 5000, whereas leaving the limit out returns all 5010 rows.
  EXPECT_EQ(page(7000, std::nullopt).size(), 5000u);
  EXPECT_EQ(page(std::nullopt, std::nullopt).size(), 5010u);
  // Offset 1 skips the newest row, bulk-5010, so the page starts at bulk-5009.
  const auto first = page(2, 1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, "bulk-5009");
  EXPECT_EQ(page(10, 0, "r1").size(), 1u);
  EXPECT_TRUE(page(10, 0, "r1", false).empty());
  // 5010 rows less the one disabled above.
  EXPECT_EQ(*count_memory_entries(false, std::nullopt), 5009);
}

TEST_F(Store, LimitDropsTheOldestOfAnyRole) {
  // Three rows over kMaxMemoryEntries: the three with the oldest updated_at go, and bulk-4 is the
  // oldest one left.
  insert_many(2003, "someone");
  ASSERT_TRUE(enforce_entry_limit());
  EXPECT_EQ(*count_memory_entries(true, std::nullopt), 2000);
  for (const char* gone : {"bulk-1", "bulk-2", "bulk-3"}) EXPECT_FALSE(*find_memory_entry(gone)) << gone;
  EXPECT_TRUE(*find_memory_entry("bulk-4"));
}

TEST_F(Store, ScopeQueriesAndDuplicatesKeepToTheirRole) {
  // This text and the one below differ in case and a line break but share a content key, so role
  // alone decides which is the duplicate.
  auto g = entry("g", "Use Tabs\n", "2026-03-01 10:00:00");
  auto g_role = entry("g-r1", "use tabs", "2026-03-02 10:00:00");
  g_role.character_id = "r1";
  auto ws = entry("w", "x", "2026-03-01 10:00:00");
  ws.scope = "workspace";
  ws.workspace_id = "/p";
  auto ses = entry("s", "y");
  ses.scope = "session";
  ses.source_session_id = "s1";
  for (const auto& e : {g, g_role, ws, ses}) save(e);

  auto ids = [](core::Result<std::vector<MemoryEntry>> r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r);
    if (r)
      for (const auto& e : *r) out.push_back(e.id);
    return out;
  };
  using V = std::vector<std::string>;
  // The scope name is normalised first, and this query does not filter by role: both rows come
  // back, newest first.
  EXPECT_EQ(ids(query_memory_entries_by_scope("Global", std::nullopt, std::nullopt)), (V{"g-r1", "g"}));
  // Without an id a workspace query finds nothing, while a session query without an id still
  // returns "s" below.
  EXPECT_EQ(ids(query_memory_entries_by_scope("workspace", std::nullopt, std::nullopt)), V{});
  EXPECT_EQ(ids(query_memory_entries_by_scope("workspace", "/p", std::nullopt)), V{"w"});
  EXPECT_EQ(ids(query_memory_entries_by_scope("session", std::nullopt, std::nullopt)), V{"s"});
  EXPECT_EQ(ids(query_memory_entries_by_scope("session", std::nullopt, "other")), V{});

  const std::string key = memory_content_key("USE  tabs");
  // "g-r1" is newer and has the same key, yet it belongs to a role, so a search without a role has
  // to pass it over.
  auto none = find_duplicate_memory_entry(key, "semantic", "global", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(none && *none);
  EXPECT_EQ((*none)->id, "g");
  auto r1 = find_duplicate_memory_entry(key, "semantic", "global", std::nullopt, std::nullopt, "r1");
  ASSERT_TRUE(r1 && *r1);
  EXPECT_EQ((*r1)->id, "g-r1");
  // A role without a match does not fall back to the entry that has no role.
  EXPECT_FALSE(*find_duplicate_memory_entry(key, "semantic", "global", std::nullopt, std::nullopt, "r2"));
  EXPECT_FALSE(*find_duplicate_memory_entry(key, "procedural", "global", std::nullopt, std::nullopt, std::nullopt));

  MemoryEntry unscoped = ws;
  unscoped.workspace_id.reset();
  // A missing id matches a missing id, but an entry bound to "/p" does not match a request that
  // names no workspace.
  EXPECT_TRUE(memory_entry_matches_scope(unscoped, "workspace", std::nullopt, std::nullopt));
  EXPECT_FALSE(memory_entry_matches_scope(ws, "workspace", std::nullopt, std::nullopt));
}

TEST(MemoryText, SimilarityTagsAndLimits) {
  // The values follow from neighbouring character pairs, shared over distinct: "abc" has ab and
  // bc, "abd" has ab and bd, so 1 shared of 3.
  EXPECT_DOUBLE_EQ(memory_text_similarity("abc", "abd"), 1.0 / 3);
  EXPECT_DOUBLE_EQ(memory_text_similarity("A b\nC", "abc"), 1.0);
  EXPECT_DOUBLE_EQ(memory_text_similarity("   ", "abc"), 0.0);
  EXPECT_DOUBLE_EQ(memory_text_similarity("中", "中"), 1.0);
  EXPECT_DOUBLE_EQ(memory_text_similarity("中", "中文"), 0.0);
  // Four pairs in the first text, all found among the six of the second.
  EXPECT_DOUBLE_EQ(memory_text_similarity("以后用中文", "以后用中文回答"), 4.0 / 6);
  // Letters with case outside ASCII go through the full mapping; Chinese text needs none.
  const struct {
    const char* text;
    const char* key;
  } keys[] = {{"Straße  GROSS\n", "straßegross"}, {"ÄÖ Ü", "äöü"}, {"ＡＢ，好", "ａｂ，好"}, {"以后 用\u3000中文", "以后用中文"}};
  for (const auto& k : keys) EXPECT_EQ(memory_content_key(k.text), k.key) << k.text;
  EXPECT_DOUBLE_EQ(memory_text_similarity("ÄÖÜ", "äöü"), 1.0);

  using V = std::vector<std::string>;
  // Tags are trimmed before they are compared, and the comparison respects case: " Notes " and
  // "Notes" merge, "notes" stays.
  EXPECT_EQ(normalize_memory_tags({" Notes ", "notes", "Notes"}), (V{"Notes", "notes"}));
  V many;
  for (int i = 0; i < 14; ++i) many.push_back("t" + std::to_string(i));
  EXPECT_EQ(normalize_memory_tags(many).size(), 12u);
  // Blanks must be dropped before the limit of 12 applies, or the real tag in thirteenth place
  // would be lost.
  V blanks(12, " ");
  blanks.push_back("real");
  EXPECT_EQ(normalize_memory_tags(blanks), V{"real"});
  EXPECT_EQ(normalize_memory_tags({std::string(30, 'x')}), V{std::string(24, 'x')});
  // The limit of 24 counts characters, not bytes: these take three bytes each in UTF-8, giving 72.
  EXPECT_EQ(normalize_memory_tags({"标签标签标签标签标签标签标签标签标签标签标签标签标签"})[0].size(), 24u * 3);
}

}  // namespace
}  // namespace memory
