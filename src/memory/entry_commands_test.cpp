/*
 * Exercises the memory commands by name through the command table with JSON arguments, so that
 * argument names and error texts are checked along with the handlers. The fixture registers the
 * commands, wraps requests and unpacks answers; each test then creates files or entries and
 * compares what comes back. Tests that depend on time move the clock with fix_clock between calls,
 * and those that need many entries fill the store with insert_many rather than through the create
 * command.
 */
#include "memory/entry_commands.hpp"

#include <gtest/gtest.h>

#include "character/store.hpp"
#include "memory/commands.hpp"
#include "memory/test_support.hpp"
#include "testing/files.hpp"

namespace memory {
namespace {

using zv_testing::write_file;
namespace fs = std::filesystem;

// Adds the memory commands and short request helpers to MemoryHome. Requests are pasted in as raw
// JSON, so a test must pass a complete object.
class EntryCommands : public testing::MemoryHome {
 protected:
  void SetUp() override {
    MemoryHome::SetUp();
    register_commands(table_);
  }
  core::Json create(const std::string& req) { return data("create_memory_entry_cmd", R"({"req":)" + req + "}"); }
  core::Json update(const std::string& req) { return data("update_memory_entry_cmd", R"({"req":)" + req + "}"); }
  // "<no error>" stands for an answer that does not parse or has no string in its error field, so
  // comparing against it shows whether the command really failed.
  std::string error_of(std::string_view name, std::string_view args) {
    auto v = core::parse_json(call(name, args));
    if (!v || !v->find("error") || !v->find("error")->is_string()) return "<no error>";
    return v->find("error")->as_string();
  }
  // Tells a null field from one that is not there. A field of another type, such as a number, also
  // reads as "<missing>", so use this for text fields only.
  static std::string str(const core::Json& v, const char* key) {
    const core::Json* f = v.find(key);
    return f && f->is_string() ? f->as_string() : f && f->is_null() ? "<null>" : "<missing>";
  }
};

TEST_F(EntryCommands, MemoryFilesAreReadAndListed) {
  const fs::path dir = data() / "work" / "memory";
  write_file(dir / "memory.md", "main text");
  write_file(dir / "notes.md", "notes text");
  write_file(dir / "2024-05-01.md", "a");
  write_file(dir / "2024-05-03.md", "b");
  // Two decoys for the listing: this one has the wrong suffix, and sub.md below has the right one
  // but is a folder. Neither may show up in the expected names.
  write_file(dir / "readme.txt", "no");
  fs::create_directories(dir / "sub.md");
  const struct {
    const char* args;
    const char* text;
  } reads[] = {{"{}", "main text"}, {R"({"fileName":"  "})", "main text"}, {R"({"fileName":"MAIN"})", "main text"},
               {R"({"fileName":"notes"})", "notes text"}, {R"({"fileName":"notes.md"})", "notes text"},
               {R"({"fileName":"missing"})", ""}};
  for (const auto& r : reads) EXPECT_EQ(data("get_memory", r.args).as_string(), r.text) << r.args;
  // The last two are refused only because of "..": ".." resolves to "...md" and "x." to "x..md".
  for (const char* bad : {"a/b", "a\\b", "c:d", "..", "x."})
    EXPECT_EQ(error_of("get_memory", std::string(R"({"fileName":)") + core::json_quote(bad) + "}"), "记忆文件名不合法") << bad;

  core::Json list = data("list_memories");
  std::vector<std::string> names;
  for (const auto& i : list.items()) names.push_back(str(i, "name") + ":" + str(i, "kind"));
  EXPECT_EQ(names, (std::vector<std::string>{"memory.md:main", "notes.md:daily", "2024-05-03.md:daily",
                                             "2024-05-01.md:daily"}));
  // From here on memory.md must still be listed, as a placeholder of size 0 without a time.
  fs::remove(dir / "memory.md");
  list = data("list_memories");
  // The path is pasted in unescaped, so this holds only while the test folder's path needs no JSON
  // escapes.
  EXPECT_EQ(list.items()[0].dump(), R"({"name":"memory.md","kind":"main","size_bytes":0,"updated_at":null,"path":")" +
                                        (dir / "memory.md").string() + R"("})");
}

TEST_F(EntryCommands, LinksPlantedInTheMemoryFolderAreNotFollowed) {
  const fs::path dir = data() / "work" / "memory";
  const fs::path secret = data() / "settings" / "providers.toml";
  write_file(secret, "api_key = \"sk-planted\"");
  write_file(dir / "memory.md", "main text");
  fs::create_symlink(secret, dir / "stolen.md");
  fs::create_symlink("memory.md", dir / "alias.md");
  // One link leads out of the folder and the other to an ordinary file inside it. Both must fail,
  // which shows that being a link is the reason, not where it points.
  for (const char* name : {"stolen", "alias.md"}) {
    const std::string err = error_of("get_memory", std::string(R"({"fileName":")") + name + R"("})");
    EXPECT_TRUE(err.starts_with("读取记忆失败: 记忆文件不是普通文件: ")) << name << ": " << err;
  }
  const core::Json list = data("list_memories");
  std::vector<std::string> names;
  for (const auto& i : list.items()) names.push_back(str(i, "name"));
  // The listing leaves both links out as well.
  EXPECT_EQ(names, (std::vector<std::string>{"memory.md"}));
  // A link in the place of the folder itself leads nowhere either.
  fs::rename(dir, data() / "work" / "memory-real");
  fs::create_symlink(data() / "settings", dir);
  // The name resolves to "providers.toml.md", which the linked folder does not hold. A missing
  // file would read as an empty text, so an error here comes from the folder being a link.
  EXPECT_NE(error_of("get_memory", R"({"fileName":"providers.toml"})"), "<no error>");
  EXPECT_EQ(call("get_memory", R"({"fileName":"providers.toml"})").find("sk-planted"), std::string::npos);
}

TEST_F(EntryCommands, ListPagesByCursor) {
  insert_many(25);
  core::Json p = data("list_memory_entries_cmd", R"({"limit":10})");
  EXPECT_EQ(p.find("items")->size(), 10u);
  // The cursor is an offset: 0 plus the 10 items sent, with 15 still to come.
  EXPECT_EQ(p.find("next_cursor")->as_uint(), 10u);
  EXPECT_EQ(p.find("total_count")->as_uint(), 25u);
  // 20 plus the 5 items left reaches the total of 25, so there is no next page.
  p = data("list_memory_entries_cmd", R"({"limit":10,"cursor":20})");
  EXPECT_EQ(p.find("items")->size(), 5u);
  EXPECT_TRUE(p.find("next_cursor")->is_null());
  EXPECT_EQ(data("list_memory_entries_cmd", R"({"limit":0})").find("items")->size(), 1u);
  // Without a limit all 25 come in one answer.
  p = data("list_memory_entries_cmd", "{}");
  EXPECT_EQ(p.find("items")->size(), 25u);
  EXPECT_TRUE(p.find("next_cursor")->is_null());
  // Listing for an unknown role is an empty result, whereas creating for one is an error.
  EXPECT_EQ(data("list_memory_entries_cmd", R"({"characterId":"nobody"})").find("total_count")->as_uint(), 0u);
}

TEST_F(EntryCommands, CreateNormalisesAndMergesDuplicatesOfTheSameRole) {
  // Each value needs some care: blanks around title and content, a tag that repeats once trimmed,
  // and a salience of 7 that is clamped to 1. Confidence is left out and comes back as 0.7.
  const core::Json a = create(R"({"title":" 缩进 ","content":"  Use Tabs  ","tags":["style"," style ","x"],"salience":7})");
  EXPECT_EQ(str(a, "title"), "缩进");
  EXPECT_EQ(str(a, "content"), "Use Tabs");
  EXPECT_EQ(a.find("tags")->dump(), R"(["style","x"])");
  EXPECT_EQ(a.find("salience")->as_double(), 1.0);
  EXPECT_EQ(a.find("confidence")->as_double(), 0.7);
  EXPECT_EQ(str(a, "scope"), "global");
  EXPECT_EQ(str(a, "source"), "manual");
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(str(a, "id").size(), 36u);

  // Same content, case and spaces aside: the first entry, refreshed, tags merged.
  fix_clock("2026-03-11T08:00:00Z");
  const core::Json b = create(R"({"content":"use  tabs","tags":["y"],"source":"import","salience":-1})");
  EXPECT_EQ(str(b, "id"), str(a, "id"));
  // No title was sent, so it comes from the new content. The double space stays: inner blanks are
  // ignored when contents are compared, not when they are stored.
  EXPECT_EQ(str(b, "title"), "use  tabs");
  EXPECT_EQ(str(b, "source"), "import");
  EXPECT_EQ(b.find("tags")->dump(), R"(["style","x","y"])");
  EXPECT_EQ(str(b, "updated_at"), "2026-03-11 08:00:00");
  // Still the time of the first create, while updated_at has moved to the new clock.
  EXPECT_EQ(str(b, "created_at"), "2026-03-10 12:00:00");

  // Another role's same content is an entry of its own, and leaves the first one alone.
  const core::Json c = create(R"({"content":"use tabs","character_id":"zelvik"})");
  EXPECT_NE(str(c, "id"), str(a, "id"));
  EXPECT_EQ(str(c, "character_id"), "zelvik");
  // The first two creates share one entry and the other role's is the second.
  EXPECT_EQ(data("list_memory_entries_cmd", "{}").find("total_count")->as_uint(), 2u);

  // In turn: a workspace scope without a path, a path without a scope, a path that a session scope
  // cannot keep, and an unknown scope name. The contents differ so that no case merges into the
  // entry of another.
  const struct {
    const char* req;
    const char* scope;
    const char* workspace;
  } scopes[] = {
      {R"({"content":"w1","scope":"workspace"})", "global", "<null>"},
      {R"({"content":"w2","workspace_id":" /p "})", "workspace", "/p"},
      {R"({"content":"w3","scope":"session","workspace_id":"/p"})", "session", "<null>"},
      {R"({"content":"w4","scope":"planet"})", "global", "<null>"},
  };
  for (const auto& s : scopes) {
    const core::Json e = create(s.req);
    EXPECT_EQ(str(e, "scope"), s.scope) << s.req;
    EXPECT_EQ(str(e, "workspace_id"), s.workspace) << s.req;
  }
}

TEST_F(EntryCommands, CreateRefusesBadInputAndAFullStore) {
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"req":{"content":"   "}})", "记忆内容不能为空"},
      {R"({"req":{"content":"x","character_id":"ghost"}})", "聊天对象未找到: ghost"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("create_memory_entry_cmd", c.args), c.error) << c.args;
  // A request without content is refused by the dispatcher before the body runs.
  const auto out = zv_testing::run_command(table_, "create_memory_entry_cmd", R"({"req":{"title":"t"}})");
  // The call itself is rejected here, so the text is looked for in the raw body and not through
  // error_of.
  EXPECT_FALSE(out.resolved);
  EXPECT_NE(out.body.find("missing field `content`"), std::string::npos) << out.body;

  // Content is cut to the configured length.
  write_file(config_path(), "[general.memory_strategy]\nmax_entry_content_chars = 5\n");
  // The limit counts characters, not bytes: the five kept take 15 bytes in UTF-8.
  EXPECT_EQ(str(create(R"({"content":"一二三四五六七"})"), "content"), "一二三四五");

  // Together with the one entry created above this makes exactly 2000; the refused creates before
  // it stored nothing.
  insert_many(1999);
  EXPECT_EQ(data("list_memory_entries_cmd", "{}").find("total_count")->as_uint(), 2000u);
  // The content has to differ from every stored entry, or the create would refresh that one
  // instead of being refused.
  EXPECT_EQ(error_of("create_memory_entry_cmd", R"({"req":{"content":"one more"}})"),
            "结构化记忆已达上限（2000 条），请先删除不再需要的记忆");
  EXPECT_EQ(*count_memory_entries(true, std::nullopt), 2000);
  EXPECT_TRUE(*find_memory_entry("bulk-1"));  // nothing was dropped to make room
}

TEST_F(EntryCommands, UpdateChangesOnlyWhatIsGiven) {
  const std::string id = str(create(R"({"title":"标题","content":"旧内容","tags":["a"],"character_id":"zelvik"})"), "id");
  fix_clock("2026-03-12T09:30:00Z");
  // The blanks around the ID are deliberate: it is trimmed before the lookup. The title was not
  // sent and must outlive the new content.
  core::Json e = update(R"({"id":" )" + id + R"( ","content":"新内容"})");
  EXPECT_EQ(str(e, "title"), "标题");
  EXPECT_EQ(str(e, "content"), "新内容");
  EXPECT_EQ(e.find("tags")->dump(), R"(["a"])");
  EXPECT_EQ(str(e, "updated_at"), "2026-03-12 09:30:00");

  e = update(R"({"id":")" + id + R"(","invalidate":true})");
  EXPECT_FALSE(e.find("enabled")->as_bool());
  EXPECT_EQ(str(e, "invalidated_at"), "2026-03-12 09:30:00");
  // Switching back on both sets enabled and clears the time, though enabled itself was not sent.
  e = update(R"({"id":")" + id + R"(","invalidate":false})");
  EXPECT_TRUE(e.find("enabled")->as_bool());
  EXPECT_EQ(str(e, "invalidated_at"), "<null>");

  e = update(R"({"id":")" + id + R"(","scope":"global","workspace_id":"/w","memory_type":"bogus","salience":0.25})");
  EXPECT_EQ(str(e, "scope"), "workspace");  // a given workspace wins over a given other scope
  // "bogus" is no known kind, so the stored "semantic" stays.
  EXPECT_EQ(str(e, "memory_type"), "semantic");
  EXPECT_EQ(e.find("salience")->as_double(), 0.25);
  EXPECT_EQ(str(e, "character_id"), "zelvik");

  // Where an entry came from, its use and its times are the store's: an update that names them
  // changes only the fields it may change.
  const std::string created = str(e, "created_at");
  // Fields that an update may not touch are ignored rather than refused: the call succeeds and
  // only the title changes.
  e = update(R"({"id":")" + id +
             R"(","title":"新标题","source":"auto","source_session_id":"s1","hit_count":9,"last_used_at":"2020-01-01 00:00:00",)"
             R"("invalidated_at":"2020-01-01 00:00:00","created_at":"2020-01-01 00:00:00","character_id":"other"})");
  EXPECT_EQ(str(e, "title"), "新标题");
  EXPECT_EQ(str(e, "source"), "manual");
  EXPECT_EQ(str(e, "source_session_id"), "<null>");
  EXPECT_EQ(e.find("hit_count")->as_uint(), 0u);
  EXPECT_EQ(str(e, "last_used_at"), "<null>");
  EXPECT_EQ(str(e, "invalidated_at"), "<null>");
  EXPECT_EQ(str(e, "created_at"), created);
  EXPECT_EQ(str(e, "character_id"), "zelvik");
  // null leaves a field as it is, like leaving it out.
  e = update(R"({"id":")" + id + R"(","title":null,"workspace_id":null,"salience":null})");
  EXPECT_EQ(str(e, "title"), "新标题");
  EXPECT_EQ(str(e, "workspace_id"), "/w");
  EXPECT_EQ(e.find("salience")->as_double(), 0.25);

  // 129 characters is one over the limit for an ID. The blank content fails only after the entry
  // has been read, so the look into the store below proves that a late failure saves nothing.
  const struct {
    std::string req;
    const char* error;
  } cases[] = {
      {R"({"id":"  "})", "记忆 ID 不能为空"},
      {R"({"id":")" + std::string(129, 'x') + "\"}", "记忆 ID 过长"},
      {R"({"id":"nope"})", "记忆不存在: nope"},
      {R"({"id":")" + id + R"(","content":" "})", "记忆内容不能为空"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("update_memory_entry_cmd", R"({"req":)" + c.req + "}"), c.error) << c.req;
  auto stored = find_memory_entry(id);  // the failed update stored nothing
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->content, "新内容");
}

TEST_F(EntryCommands, DeleteTwiceSaysTheSecondTimeItIsGone) {
  const std::string id = str(create(R"({"content":"x"})"), "id");
  // Compares the whole answer, which fixes the form of a success without data: ok is true, and
  // data and error are both null.
  EXPECT_EQ(call("delete_memory_entry_cmd", R"({"memoryId":")" + id + "\"}"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(error_of("delete_memory_entry_cmd", R"({"memoryId":")" + id + "\"}"), "记忆不存在: " + id);
  // An empty ID gets its own message because it is refused before the store is searched.
  EXPECT_EQ(error_of("delete_memory_entry_cmd", R"({"memoryId":""})"), "记忆 ID 不能为空");
}

}  // namespace
}  // namespace memory
