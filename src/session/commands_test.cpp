/*
 * Runs the session commands through a real command table and compares their JSON replies, then
 * checks the files and session entries they leave. The shared fixture gives each test a temporary
 * home, a fixed clock and a freshly filled table, so timestamps can be compared exactly. Hooks
 * that tests install for character titles, character checks and the persona rebuild are global and
 * have to be cleared again by the test that set them. The reset tests go further: they drive the
 * clock and the statistics log's copies by hand to pin down the order of events.
 */
#include "session/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <vector>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/wait.hpp"
#include "session/data.hpp"
#include "session/session.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"
#include "usage_db/usage_db.hpp"
#include "usage_db/usage_db_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using zv_testing::run_command;
using zv_testing::read_file;
using zv_testing::write_file;

class SessionCommands : public ::testing::Test {
 protected:
  // The session and file-root caches outlive a home: each test empties them with its own.
  zv_testing::TempHome home{{session::drop_all_session_caches}};
  core::CommandTable table;
  SessionCommands() {
    // The clock stands still at this instant, which is why later tests can expect exact values for
    // updated_at and created_at.
    home.fix_clock("2026-01-02T03:04:05.123456789Z");
    session::register_commands(table);
  }

  // Returns the reply as raw text. A command that ran gives the ok/data/error object, while
  // arguments that could not be decoded give a plain sentence instead.
  std::string body(const std::string& name, const std::string& args = "{}") { return run_command(table, name, args).body; }

  // Writes a state whose stored count agrees with the log, then the lines m0, m1 and so on, so a
  // message's text tells its position. The updated time is the caller's choice and decides the
  // place in the list. A failed ASSERT leaves this method only, not the test that called it.
  void seed(const std::string& id, int messages, const std::string& updated) {
    session::SessionInfo s;
    s.id = id;
    s.updated_at = updated;
    s.message_count = static_cast<std::uint32_t>(messages);
    ASSERT_TRUE(session::write_session_state(s));
    for (int i = 0; i < messages; ++i)
      ASSERT_TRUE(session::append_message_line(session::messages_path(id), "user", "m" + std::to_string(i), "t"));
  }
};

TEST_F(SessionCommands, ListAndDetail) {
  seed("s1", 10, "2026-01-01T00:00:00+00:00");
  seed("s2", 0, "2026-01-02T00:00:00+00:00");
  // The newest session comes first: s2 was updated a day after s1, so it is the one that a limit
  // of 1 returns.
  EXPECT_EQ(body("list_sessions", R"({"limit":1})"),
            R"({"ok":true,"data":[{"id":"s2","state":"Active","created_at":null,"updated_at":"2026-01-02T00:00:00+00:00",)"
            R"("project_path":null,"message_count":0,"steps":0,"title":null,"source":null,"source_label":null,)"
            R"("source_platform":null,"source_chat_id":null,"pinned":false,"character_id":null,"read_only":false}],"error":null})");
  // With two sessions, skipping two lands just past the end, which is an empty page and not an
  // error.
  EXPECT_EQ(body("list_sessions", R"({"cursor":2})"), R"({"ok":true,"data":[],"error":null})");
  // A negative number is refused while the arguments are decoded, so the clamping in list_sessions
  // does not get to turn it into 1.
  EXPECT_EQ(body("list_sessions", R"({"limit":-1})"),
            "invalid args `limit` for command `list_sessions`: invalid value: integer `-1`, expected u32");

  auto detail = core::parse_json(body("get_session_detail", R"({"sessionId":"s1","messageLimit":3})"));
  ASSERT_TRUE(detail);
  const core::Json& d = *detail->find("data");
  EXPECT_EQ(d.find("messages")->size(), 3u);
  // The last three of m0 to m9 start at m7, which leaves 10 - 3 = 7 omitted.
  EXPECT_EQ(d.find("messages")->items()[0].dump(), R"({"role":"user","content":"m7","timestamp":"t"})");
  EXPECT_TRUE(d.find("messages_truncated")->as_bool());
  EXPECT_EQ(d.find("omitted_message_count")->as_uint(), 7u);
  EXPECT_EQ(d.find("info")->find("pid")->type(), core::Json::Type::Null);
  auto full = core::parse_json(body("get_session_detail", R"({"sessionId":"s1"})"));
  EXPECT_EQ(full->find("data")->find("messages")->size(), 10u);
  EXPECT_FALSE(full->find("data")->find("messages_truncated")->as_bool());
  // An id shaped like a path is answered like any unknown session.
  EXPECT_EQ(body("get_session_detail", R"({"sessionId":"../x"})"), R"({"ok":false,"data":null,"error":"会话未找到: ../x"})");

  // A session an earlier run left with a write cut short: opening it tidies its folder.
  write_file(session::messages_path("old"), "{\"role\":\"user\",\"content\":\"x\"}\n");
  const fs::path stale = zv_testing::put_stale_temp_file(session::session_dir("old"), "state.json");
  // This folder holds a log and a leftover temporary file but no state.json, and it still opens as
  // a session.
  ASSERT_NE(body("get_session_detail", R"({"sessionId":"old"})").find(R"("ok":true)"), std::string::npos);
  EXPECT_FALSE(fs::exists(stale));

  // Offset 8 with limit 5 reaches past the ten messages, so the page holds m8 and m9 and nothing
  // follows.
  auto page = core::parse_json(body("get_session_messages_page", R"({"sessionId":"s1","offset":8,"limit":5})"));
  EXPECT_EQ(page->find("data")->find("messages")->size(), 2u);
  EXPECT_FALSE(page->find("data")->find("has_more")->as_bool());
  // A limit of 0 is raised to 1, so the page still makes progress, and nine messages follow.
  auto one = core::parse_json(body("get_session_messages_page", R"({"sessionId":"s1","offset":0,"limit":0})"));
  EXPECT_EQ(one->find("data")->find("messages")->size(), 1u);
  EXPECT_TRUE(one->find("data")->find("has_more")->as_bool());
  // The offset has no default: leaving it out is refused by the table before the command runs.
  EXPECT_EQ(body("get_session_messages_page", R"({"sessionId":"s1","limit":1})"),
            "command get_session_messages_page missing required key offset");
}

TEST_F(SessionCommands, RenamePinAndDefault) {
  seed("s1", 1, "2026-01-01T00:00:00+00:00");
  // The title is trimmed before it is checked, so spaces alone count as empty. The inner error
  // follows the command's own prefix.
  EXPECT_EQ(body("rename_session_cmd", R"({"sessionId":"s1","title":"   "})"),
            R"({"ok":false,"data":null,"error":"重命名会话失败: 会话标题不能为空"})");
  // A malformed id is refused for its form, with a different message from the well-formed but
  // unknown id below.
  EXPECT_EQ(body("rename_session_cmd", R"({"sessionId":"a/b","title":"x"})"),
            R"({"ok":false,"data":null,"error":"重命名会话失败: 会话 ID 不合法"})");
  EXPECT_EQ(body("rename_session_cmd", R"({"sessionId":"nope","title":"x"})"),
            R"({"ok":false,"data":null,"error":"重命名会话失败: 会话不存在: nope"})");
  const std::string long_title(100, 'x');
  EXPECT_EQ(body("rename_session_cmd", R"({"sessionId":"s1","title":")" + long_title + R"("})"),
            R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(session::find_session_entry("s1")->title, std::string(80, 'x') + "...");
  // The fixed clock's time is stored with all nine fractional digits, and the Z is written as
  // +00:00.
  EXPECT_EQ(session::find_session_entry("s1")->updated_at, "2026-01-02T03:04:05.123456789+00:00");

  // Copied before the pin, so the comparison below shows that pinning leaves the update time
  // alone.
  session::SessionInfo before = *session::find_session_entry("s1");
  EXPECT_EQ(body("set_session_pinned_cmd", R"({"sessionId":"s1","pinned":true})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_TRUE(session::find_session_entry("s1")->pinned);
  EXPECT_EQ(session::find_session_entry("s1")->updated_at, before.updated_at);
  // The string "true" is not converted to a boolean; the types of arguments have to match.
  EXPECT_EQ(body("set_session_pinned_cmd", R"({"sessionId":"s1","pinned":"true"})"),
            "invalid args `pinned` for command `set_session_pinned_cmd`: invalid type: string \"true\", expected a boolean");

  // Gives the default session of r1 its title. The lookup is global, so it is cleared below before
  // another test can meet it.
  session::set_character_title_lookup([](std::string_view id) -> std::optional<std::string> {
    if (id == "r1") return std::string("🐱 小猫");
    return std::nullopt;
  });
  auto d = core::parse_json(body("get_default_session_cmd", R"({"characterId":"r1"})"));
  EXPECT_EQ(d->find("data")->find("title")->as_string(), "🐱 小猫");
  // The default session's id is the character id after "default_", so asking again for the same
  // character names the same session.
  EXPECT_EQ(d->find("data")->find("id")->as_string(), "default_r1");
  session::set_character_title_lookup(nullptr);
  EXPECT_EQ(body("get_default_session_cmd", R"({"characterId":"a/b"})"),
            R"({"ok":false,"data":null,"error":"获取默认会话失败: 聊天对象未找到: a/b"})");
}

// A role id has to name a role of the store, and a session id a session: nothing is made for
// ids that name nothing.
TEST_F(SessionCommands, IdsThatNameNothingAreRefused) {
  // From here only r1 and zelvik exist as characters. The check is global and is cleared at the
  // end of the test.
  session::set_character_exists_check([](std::string_view id) { return id == "r1" || id == "zelvik"; });
  struct Case { const char* name; std::string args; std::string reply; } cases[] = {
      {"get_default_session_cmd", R"({"characterId":""})", "获取默认会话失败: 聊天对象 ID 不能为空"},
      {"get_default_session_cmd", R"({"characterId":"ghost"})", "获取默认会话失败: 聊天对象未找到: ghost"},
      {"get_default_session_cmd", R"({"characterId":" r1"})", "获取默认会话失败: 聊天对象未找到:  r1"},
      {"create_session_folder_cmd", R"({"name":"x","characterId":"/etc"})", "创建文件夹失败: 聊天对象未找到: /etc"},
      {"create_session_folder_cmd", R"({"name":"x","characterId":""})", "创建文件夹失败: 聊天对象 ID 不能为空"},
      {"get_working_directory", R"({"sessionId":" s1 "})", "会话 ID 不合法"},
      {"get_working_directory", R"({"sessionId":"nope"})", "会话不存在: nope"},
      {"list_attachment_allowed_roots", R"({"sessionId":"nope"})", "会话不存在: nope"},
      {"add_favorite_cmd",
       R"({"req":{"session_id":"s1","character_id":"ghost","message_role":"user","message_content":"c","message_timestamp":"t"}})",
       "添加收藏失败: 聊天对象未找到: ghost"},
      {"add_favorite_cmd",
       R"({"req":{"session_id":"../x","character_id":"r1","message_role":"user","message_content":"c","message_timestamp":"t"}})",
       "添加收藏失败: 会话 ID 不合法"},
  };
  // With s1 present, the id with spaces around it can only be refused for those spaces, not
  // because the session is missing. The character id " r1" in the table makes the same point.
  seed("s1", 1, "2026-01-01T00:00:00+00:00");
  for (const auto& c : cases)
    EXPECT_EQ(body(c.name, c.args), R"({"ok":false,"data":null,"error":)" + core::json_quote(c.reply) + "}") << c.name << c.args;
  // The refused calls must leave nothing on disk. An empty character id would have produced the
  // folder "default_", so that name is looked for too.
  EXPECT_FALSE(fs::exists(session::session_dir("default_")));
  EXPECT_FALSE(fs::exists(session::session_dir("default_ghost")));
  EXPECT_FALSE(fs::exists(session::workspace_dir() / "nope"));
  EXPECT_FALSE(fs::exists(session::session_folders_path()));

  // Nor for a name longer than the folder list can show, on creating or on renaming.
  const std::string long_name = core::json_quote(std::string(5 << 20, 'n'));
  // The name is 5 MiB long, far above the 200 characters allowed. The length is checked before the
  // folder list is saved, so the file still does not exist afterwards.
  EXPECT_EQ(body("create_session_folder_cmd", R"({"name":)" + long_name + R"(,"characterId":"r1"})"),
            R"({"ok":false,"data":null,"error":"创建文件夹失败: 文件夹名称过长（最多 200 个字符）"})");
  EXPECT_FALSE(fs::exists(session::session_folders_path()));

  // Ids that name something still work.
  EXPECT_NE(body("get_default_session_cmd", R"({"characterId":"r1"})").find(R"("id":"default_r1")"), std::string::npos);
  // A folder can be made for zelvik although no session of that character was seeded: the
  // character has to exist, not a session of it.
  EXPECT_NE(body("create_session_folder_cmd", R"({"name":"x","characterId":"zelvik"})").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(body("get_working_directory", R"({"sessionId":"s1"})"),
            R"({"ok":true,"data":)" + core::json_quote(core::path_display_string(session::workspace_dir() / "s1")) +
                R"(,"error":null})");
  session::set_character_exists_check(nullptr);
}

TEST_F(SessionCommands, DeleteArchiveAndCascade) {
  seed("root", 3, "2026-01-01T00:00:00+00:00");
  // The fork records root as its parent, and that link is what the cascading delete below follows.
  auto fork = core::parse_json(body("fork_session", R"({"sessionId":"root","forkAtMessageIndex":2})"));
  const std::string child = fork->find("data")->find("id")->as_string();
  EXPECT_EQ(fork->find("data")->find("parent_session_id")->as_string(), "root");
  // Position 0 is refused. The message has no prefix because the fork command returns the inner
  // error unchanged.
  EXPECT_EQ(body("fork_session", R"({"sessionId":"root","forkAtMessageIndex":0})"),
            R"({"ok":false,"data":null,"error":"分叉位置不能为 0"})");
  // The default session is refused by its id alone: this test has not created it.
  EXPECT_EQ(body("delete_session_cmd", R"({"sessionId":"default_zelvik"})"),
            R"({"ok":false,"data":null,"error":"删除会话失败: 默认会话不可删除"})");
  // A null cascade is accepted like an absent one and means false.
  EXPECT_EQ(body("archive_session_cmd", R"({"sessionId":"nope","cascade":null})"),
            R"({"ok":false,"data":null,"error":"归档会话失败: 会话不存在: nope"})");
  // With cascade set, one call removes the fork as well as the root, so both folders must be gone.
  EXPECT_EQ(body("delete_session_cmd", R"({"sessionId":"root","cascade":true})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_FALSE(fs::exists(session::session_dir(child)));
  EXPECT_FALSE(fs::exists(session::session_dir("root")));
}

TEST_F(SessionCommands, WorkingDirectoryAndRoots) {
  EXPECT_EQ(body("get_working_directory"),
            R"({"ok":true,"data":")" + core::path_display_string(session::workspace_dir()) + R"(","error":null})");
  EXPECT_EQ(body("get_working_directory", R"({"sessionId":"a/b"})"), R"({"ok":false,"data":null,"error":"会话 ID 不合法"})");
  // The first call above created the folder; the refused one had no part in it.
  EXPECT_TRUE(fs::is_directory(session::workspace_dir()));

  seed("s9", 0, "2026-01-01T00:00:00+00:00");
  auto roots = core::parse_json(body("list_attachment_allowed_roots", R"({"sessionId":"s9"})"));
  std::vector<std::string> got;
  for (const auto& r : roots->find("data")->items()) got.push_back(r.as_string());
  // The page is given a sorted list, and the session's own workspace folder has to be among the
  // roots.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_NE(std::find(got.begin(), got.end(), core::path_display_string(session::workspace_dir() / "s9")), got.end());
  // The permission file is written after the first listing, and the next call already follows it.
  // Allowing all directories turns the reply into an empty list.
  write_file(core::settings_dir() / "file_roots.toml", "allow_all_directories = true\n");
  EXPECT_EQ(body("list_attachment_allowed_roots", R"({"sessionId":"s9"})"), R"({"ok":true,"data":[],"error":null})");
}

TEST_F(SessionCommands, Folders) {
  EXPECT_EQ(body("list_session_folders_cmd", R"({"characterId":"r"})"), R"({"ok":true,"data":[],"error":null})");
  auto f1 = core::parse_json(body("create_session_folder_cmd", R"({"name":"  工作  ","characterId":"r"})"));
  const core::Json& folder = *f1->find("data");
  EXPECT_TRUE(folder.find("id")->as_string().starts_with("folder_"));
  EXPECT_EQ(folder.find("name")->as_string(), "工作");
  // The first folder gets order 0. The next one gets 1 although it belongs to another character,
  // because orders are counted over the whole list.
  EXPECT_EQ(folder.find("sort_order")->as_int(), 0);
  auto f2 = core::parse_json(body("create_session_folder_cmd", R"({"name":"b","characterId":"other"})"));
  EXPECT_EQ(f2->find("data")->find("sort_order")->as_int(), 1);
  EXPECT_EQ(body("create_session_folder_cmd", R"({"name":" ","characterId":"r"})"),
            R"({"ok":false,"data":null,"error":"创建文件夹失败: 文件夹名称不能为空"})");
  EXPECT_EQ(body("rename_session_folder_cmd", R"({"folderId":"nope","name":"x"})"),
            R"({"ok":false,"data":null,"error":"重命名文件夹失败: 文件夹不存在: nope"})");
  // The malformed session id is refused even though no folder is named, since that check comes
  // first.
  EXPECT_EQ(body("move_session_to_folder_cmd", R"({"sessionId":"a b"})"),
            R"({"ok":false,"data":null,"error":"移动会话失败: 无效的会话 ID: a b"})");

  const std::string id = folder.find("id")->as_string();
  // 201 characters is one past the limit. Renaming applies the same limit as creating.
  EXPECT_EQ(body("rename_session_folder_cmd", R"({"folderId":")" + id + R"(","name":)" + core::json_quote(std::string(201, 'n')) + "}"),
            R"({"ok":false,"data":null,"error":"重命名文件夹失败: 文件夹名称过长（最多 200 个字符）"})");
  seed("s1", 1, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(body("move_session_to_folder_cmd", R"({"sessionId":"s1","folderId":")" + id + R"("})"),
            R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(session::find_session_entry("s1")->folder_id, id);
  // Deleting the folder does not delete its sessions: s1 stays and only loses its folder id.
  EXPECT_EQ(body("delete_session_folder_cmd", R"({"folderId":")" + id + R"("})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_FALSE(session::find_session_entry("s1")->folder_id);

  // A damaged folder file reads as empty and is kept aside when the next folder is saved.
  write_file(session::session_folders_path(), R"([{"id":"x","name":"n","sort_order":1}])");
  // The text is well-formed JSON, but its entry has no character id, and that is enough for the
  // file to count as damaged.
  EXPECT_EQ(body("list_session_folders_cmd", R"({"characterId":"r"})"), R"({"ok":true,"data":[],"error":null})");
  ASSERT_NE(body("create_session_folder_cmd", R"({"name":"c","characterId":"r"})").find(R"("ok":true)"), std::string::npos);
  // The name of the set-aside file has a varying end, so files are counted by prefix. Exactly one
  // is expected: listing must not set the file aside a second time.
  int broken = 0;
  for (const auto& e : fs::directory_iterator(core::settings_dir()))
    broken += e.path().filename().string().starts_with("session_folders.json.broken-");
  EXPECT_EQ(broken, 1);
}

TEST_F(SessionCommands, TaskList) {
  seed("run", 0, "2026-01-03T00:00:00+00:00");
  session::SessionInfo paused;
  paused.id = "pz";
  paused.state = session::SessionStatus::Paused;
  paused.updated_at = "2026-01-05T00:00:00+00:00";
  ASSERT_TRUE(session::write_session_state(paused));
  // A copy of the paused session with a new id and state, so its absence from the list below can
  // only be due to being completed.
  session::SessionInfo done = paused;
  done.id = "done";
  done.state = session::SessionStatus::Completed;
  ASSERT_TRUE(session::write_session_state(done));
  // The running task comes first although the paused one was updated two days later. With no
  // messages to draw on, the description, title and single step are the stock texts.
  EXPECT_EQ(body("list_tasks"),
            R"({"ok":true,"data":[{"id":"run","title":"任务 run","description":"暂无任务描述","status":"running",)"
            R"("progress":10,"created_at":null,"updated_at":"2026-01-03T00:00:00+00:00","project_path":null,)"
            R"("message_count":0,"steps":[{"label":"会话推导：任务处理中","done":false,"in_progress":true}]},)"
            R"({"id":"pz","title":"任务 pz","description":"暂无任务描述","status":"paused","progress":1,"created_at":null,)"
            R"("updated_at":"2026-01-05T00:00:00+00:00","project_path":null,"message_count":0,)"
            R"("steps":[{"label":"会话推导：任务已暂停","done":false,"in_progress":false}]}],"error":null})");

  // A logged exchange changes the fingerprint: the description and steps are derived again.
  ASSERT_TRUE(session::append_message_line(session::messages_path("run"), "user", "  修复   登录 ", "t"));
  ASSERT_TRUE(session::append_message_line(session::messages_path("run"), "assistant", "- [x] 查日志\n- [ ] 改代码", "t"));
  // Appending to the log does not touch state.json, so the stored count is raised by hand to match
  // the two new lines.
  session::SessionInfo run = *session::find_session_entry("run");
  run.message_count = 2;
  ASSERT_TRUE(session::write_session_state(run));
  // The limit applies after the ordering, so the one task returned is again the running one.
  auto tasks = core::parse_json(body("list_tasks", R"({"limit":1})"));
  const core::Json& first = tasks->find("data")->items().at(0);
  EXPECT_EQ(tasks->find("data")->size(), 1u);
  // The user's message supplies both the description and the title, trimmed and with its inner
  // spaces collapsed.
  EXPECT_EQ(first.find("description")->as_string(), "修复 登录");
  EXPECT_EQ(first.find("title")->as_string(), "修复 登录");
  // With no step done and one in progress the figure above was 10; with one of two done and the
  // other in progress it is 60.
  EXPECT_EQ(first.find("progress")->as_uint(), 60u);  // half done, one step in progress
}

TEST_F(SessionCommands, ClearHistoryEmptiesTheList) {
  seed("s1", 1, "2026-01-01T00:00:00+00:00");
  // Listing before the clearing makes the session known in memory, so the empty list afterwards
  // shows that the memory was emptied along with the files.
  ASSERT_NE(body("list_sessions").find("\"s1\""), std::string::npos);
  EXPECT_EQ(body("clear_history_sessions_cmd"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(body("list_sessions"), R"({"ok":true,"data":[],"error":null})");
  EXPECT_FALSE(fs::exists(session::sessions_dir()));
  // Clearing again, with the sessions folder already gone, succeeds too.
  EXPECT_EQ(body("clear_history_sessions_cmd"), R"({"ok":true,"data":null,"error":null})");
}

TEST_F(SessionCommands, DataFolderInformation) {
  auto paths = core::parse_json(body("get_local_paths_cmd"));
  const auto& items = paths->find("data")->find("items")->items();
  // The number and order of the entries are fixed here, so adding a path to the command means
  // changing this test.
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0].dump(), R"({"label":"数据根目录","path":")" + core::path_display_string(core::work_root_dir()) +
                                 R"(","description":"存放会话、记忆、工作区等运行时数据"})");
  EXPECT_EQ(items[11].find("label")->as_string(), "图片缓存目录");

  // The file's content does not matter: clearing the model settings removes it without needing to
  // parse it.
  write_file(core::settings_dir() / "asr_providers.toml", "x");
  EXPECT_EQ(body("clear_model_configs_cmd"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_FALSE(fs::exists(core::settings_dir() / "asr_providers.toml"));

  fs::create_directories(session::archive_dir());
  auto info = core::parse_json(body("get_zelvik_info"));
  const core::Json& data = *info->find("data");
  EXPECT_TRUE(data.find("exists")->as_bool());
  EXPECT_EQ(data.find("sessions_count")->as_uint(), 1u);  // the archive folder counts
  EXPECT_EQ(data.find("logging")->find("retention_days")->as_uint(), 14u);
  // This follows the statistics database's schema, so a schema change has to be matched here.
  EXPECT_EQ(data.find("database")->find("schema_version")->as_uint(), 6u);
}

TEST_F(SessionCommands, Favourites) {
  // The session named here does not exist, yet the favourite is accepted: the id only has to be
  // well-formed, so a favourite can outlive its session. The unknown key "extra" is ignored.
  auto added = core::parse_json(body(
      "add_favorite_cmd",
      R"({"req":{"session_id":"gone","character_id":"r","message_role":"user","message_content":"内容","message_timestamp":"t","extra":1}})"));
  const core::Json& fav = *added->find("data");
  const std::string id = fav.find("id")->as_string();
  // The 36 characters are four for "fav_" and 32 for the part that makes it unique.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(id.starts_with("fav_"));
  EXPECT_EQ(fav.find("note")->as_string(), "");
  // The time is stored to the second without its fraction, which is why favourites made close
  // together can tie.
  EXPECT_EQ(fav.find("created_at")->as_string(), "2026-01-02 03:04:05");
  // Inside req the keys use underscores, unlike the outer arguments. "sessionId" is therefore just
  // an unknown key, and session_id is reported as missing.
  EXPECT_EQ(body("add_favorite_cmd", R"({"req":{"sessionId":"x"}})"),
            "invalid args `req` for command `add_favorite_cmd`: missing field `session_id`");

  // An empty character id is a filter that matches nothing here; it does not mean favourites of
  // all characters.
  EXPECT_EQ(body("list_favorites_cmd", R"({"characterId":""})"), R"({"ok":true,"data":[],"error":null})");
  // A limit of 0 still returns the favourite, so it is not taken as a request for no rows.
  auto listed = core::parse_json(body("list_favorites_cmd", R"({"limit":0})"));
  ASSERT_EQ(listed->find("data")->size(), 1u);
  EXPECT_EQ(listed->find("data")->items()[0], fav);
  EXPECT_EQ(body("list_favorites_cmd", R"({"offset":5})"), R"({"ok":true,"data":[],"error":null})");
  EXPECT_EQ(body("remove_favorite_cmd", R"({"favoriteId":")" + id + R"("})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(body("remove_favorite_cmd", R"({"favoriteId":"none"})"),
            R"({"ok":false,"data":null,"error":"删除收藏失败: 收藏不存在: none"})");
  // Removing the same favourite twice fails the second time with the same error as an id that was
  // not there at all.
  EXPECT_EQ(body("remove_favorite_cmd", R"({"favoriteId":")" + id + R"("})"),
            R"({"ok":false,"data":null,"error":"删除收藏失败: 收藏不存在: )" + id + R"("})");
  EXPECT_EQ(body("list_favorites_cmd"), R"({"ok":true,"data":[],"error":null})");

  // Favourites of the same second are ordered by id, so pages by offset neither repeat nor skip.
  std::vector<std::string> ids;
  // The clock does not move between the six additions, so all of them have the same created_at and
  // only the id can order them.
  for (int i = 0; i < 6; ++i) {
    auto a = core::parse_json(body(
        "add_favorite_cmd",
        R"({"req":{"session_id":"s","character_id":"r","message_role":"user","message_content":"c","message_timestamp":"t"}})"));
    ids.push_back(a->find("data")->find("id")->as_string());
  }
  // Sorting through reverse iterators leaves the ids in descending order, which is the order
  // expected within one second.
  std::sort(ids.rbegin(), ids.rend());
  std::vector<std::string> paged;
  // The offsets are 0 and 4, giving pages of four and two. Joined together they must equal the
  // full list, with no id repeated or missing.
  for (int offset = 0; offset < 6; offset += 4) {
    auto page = core::parse_json(body("list_favorites_cmd", R"({"characterId":"r","limit":4,"offset":)" + std::to_string(offset) + "}"));
    for (const auto& f : page->find("data")->items()) paged.push_back(f.find("id")->as_string());
  }
  EXPECT_EQ(paged, ids);

  auto stats = core::parse_json(body("get_database_stats_cmd"));
  EXPECT_EQ(stats->find("data")->find("memory_entries")->as_int(), 0);
  EXPECT_GT(stats->find("data")->find("db_size_bytes")->as_int(), 0);
}

}  // namespace

namespace {

// Stands in for the application and turns the restart request into a future that the test can wait
// on. A promise can be set once, so a second restart would throw instead of passing unnoticed.
class RecordingApp final : public core::AppHandle {
 public:
  bool has_windows() const override { return false; }
  core::Status restart() override {
    restarted.set_value();
    return {};
  }
  std::promise<void> restarted;
};

}  // namespace

TEST_F(SessionCommands, ResetDeletesTheStoresRebuildsAndRestarts) {
  const fs::path data = core::data_dir();
  // One file for each store the reset has to clear, and one in the data folder that has to
  // survive. The checks at the end go through the same places.
  write_file(core::work_root_dir() / "sessions" / "s1" / "state.json", "{}");
  write_file(core::settings_dir() / "providers.toml", "x = 1\n");
  write_file(core::config_toml_path(), "[general]\n");
  write_file(core::characters_dir() / "zelvik" / "soul.md", "soul");
  write_file(data / "kept.txt", "not ours to delete");
  // The rebuilder leaves a file with known text, so the test can tell that the reset called it and
  // that its result was kept.
  session::set_persona_rebuilder([] {
    write_file(core::work_root_dir() / "soul.md", "rebuilt");
    return core::Status{};
  });

  // A clock the test holds itself, so it can be moved past the delay before the restart without
  // sleeping.
  auto clock = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{});
  core::set_clock(clock);
  auto app = std::make_shared<RecordingApp>();
  // The future is taken before the command runs, while the test still has sole use of the promise.
  auto restarted = app->restarted.get_future();
  // The call is built by hand because it has to carry the app handle, for which the body helper
  // has no parameter.
  core::Call c;
  c.name = "reset_all_config_cmd";
  c.args = core::Json::object();
  c.app = app;
  EXPECT_EQ(core::run_row(*table.find("reset_all_config_cmd"), c).body, R"({"ok":true,"data":null,"error":null})");
  // The restart is asked for after the reply, a moment later on the program's clock.
  ASSERT_TRUE(zv_testing::until([] { return core::pending_clock_waits() == 1; }));
  // The delayed restart is already waiting on the clock, but time has not moved, so nothing may
  // have been requested yet. Waiting for zero seconds only looks at the state.
  EXPECT_EQ(restarted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Moving the clock by 250 ms is enough to end the wait; the restart then arrives from another
  // thread, so the test waits for the future.
  clock->advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(zv_testing::ready_within(restarted));
  core::set_clock(nullptr);

  EXPECT_FALSE(fs::exists(core::work_root_dir() / "sessions"));
  EXPECT_FALSE(fs::exists(core::settings_dir()));
  EXPECT_FALSE(fs::exists(core::config_toml_path()));
  EXPECT_FALSE(fs::exists(core::characters_dir()));
  EXPECT_EQ(read_file(core::work_root_dir() / "soul.md"), "rebuilt");
  // The reset deletes particular stores, not the whole data folder, so a file it does not know
  // stays.
  EXPECT_EQ(read_file(data / "kept.txt"), "not ours to delete");
  session::set_persona_rebuilder(nullptr);
}

namespace {

// Copies of the statistics log that ended while their file was still there.
std::atomic<int> g_copies_on_the_file{0};
// Called through the connection's after_changes hook. It counts a copy only if the database file
// still exists, so a copy that ended after the removal would leave the count at 0.
void count_copy_on_the_file(core::Db& db) {
  if (fs::exists(db.main_file_path())) ++g_copies_on_the_file;
}

// Counts the events through the usual access to the database, which opens it again if the
// connection was dropped. The step has to come before the column is read, and an error in
// preparing or stepping is returned to the caller.
core::Result<std::int64_t> usage_rows() {
  return usage_db::with_usage_db([](core::Db& db) -> core::Result<std::int64_t> {
    ZV_TRY(stmt, db.prepare("SELECT count(*) FROM app_events"));
    ZV_TRY(row, stmt->step());
    return stmt->column_int64(0);
  });
}

}  // namespace

// A reset asked while the statistics log's copy is on its way (handed off, begun by no worker yet)
// waits for it: the copy runs first, on the connection whose log it copies, while its file is
// still there. A worker that takes the copy up after the reset finds nothing of it to do, and
// the new database loses none of its rows.
TEST_F(SessionCommands, ResetWaitsForTheStatisticsLogsCopyAndLosesNothingOfTheNewDatabase) {
  // The one shared connection: the same slot is used by the added rows, by the reset and by the
  // copies, so its mutex guards the hook set below.
  auto& slot = usage_db::usage_db_connection();
  // Keeps handed-off copies in a list until the test runs them, which makes "on its way but not
  // begun" a state the test can hold still.
  usage_db::testing::HeldLogCopies held;
  auto& handed = held.copies();
  const std::string detail(16 * 1024, 'x');  // four pages and more a row
  // Rows are added until the log passes its threshold and a copy is handed off. The bound merely
  // ends the loop if that does not happen: at four pages or more a row, far fewer rows are needed.
  for (int i = 0; handed.empty() && i < 2 * usage_db::kCheckpointPages; ++i) ASSERT_TRUE(usage_db::testing::add_event_row(detail));
  ASSERT_EQ(handed.size(), 1u) << "no copy was handed off";
  // Only a copy's end tells the files' record from here on: nothing else writes meanwhile.
  const auto count_copies = [&](bool on) {
    // The counter and the hook change together under the connection's lock, so no copy can end
    // between the two.
    std::lock_guard lock(slot.mutex);
    g_copies_on_the_file = 0;
    slot.after_changes = on ? count_copy_on_the_file : nullptr;
  };
  count_copies(true);
  // No app handle is passed, so this test looks at the files alone and not at the restart.
  ASSERT_TRUE(session::reset_all_config_cmd(nullptr));
  EXPECT_EQ(g_copies_on_the_file.load(), 1) << "the copy on its way ended before the reset removed its file";
  EXPECT_FALSE(fs::exists(usage_db::usage_db_path()));

  // The held copy is still in the list although the reset has already done its work. Running it
  // now must change nothing, so the count stays at 1.
  held.run_all();  // a worker that took it up late
  EXPECT_EQ(g_copies_on_the_file.load(), 1) << "still that one copy: the late worker found nothing to copy";

  // The new database: its first rows take its log past the threshold (its schema fills most of
  // it), and that copy is the new file's own.
  count_copies(false);
  // The hook is off again, so the copies that these rows cause are not counted.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(usage_db::testing::add_event_row("new"));
  // Runs the copies still held and then waits until no copy is under way, so that the connection
  // is not closed in the middle of one.
  held.run_all();
  usage_db::await_log_copy();
  {
    // Dropping the connection makes usage_rows read what is really in the files, not what the old
    // connection still had at hand.
    std::lock_guard lock(slot.mutex);
    slot.after_changes = nullptr;
    slot.db.reset();  // as the next start finds the files
  }
  auto rows = usage_rows();
  ASSERT_TRUE(rows) << rows.error().message;
  // Just the three new rows: the large ones went with the old database, and the late copy took
  // none of the new ones away.
  EXPECT_EQ(*rows, 3);
}

