// The task store on real files and the task commands through the command table.

#include "scheduler/tasks.hpp"

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "scheduler/test_support.hpp"
#include "testing/require_tool.hpp"
#include "testing/small_disk.hpp"

namespace scheduler {
namespace {

using testing::SchedulerTest;
using zv_testing::read_file;
using zv_testing::rewrite_file;

// For tests that mostly write the store file by hand and look at what a load or a save makes of
// it.
class TaskStore : public SchedulerTest {};
// For tests that go through the registered commands with JSON arguments, as the page does.
class TaskCommands : public SchedulerTest {};

// A valid task but for two things a load must deal with: the mode " Agent", which has to become
// "chat", and the key colour, which no task field takes.
const char* kOneTask = R"([[tasks]]
id = "abc"
title = "周报"
cron = "0 9 * * 1"
prompt = "写周报"
mode = " Agent"
enabled = true
created_at = "2025-06-01T00:00:00+00:00"
updated_at = "2025-06-01T00:00:00+00:00"
colour = "blue"
)";

TEST_F(TaskStore, MissingFileIsEmptyAndTheFirstSaveWritesIt) {
  // Loading a missing file gives an empty list and must not create the file.
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(std::filesystem::exists(scheduled_tasks_path()));
  store_tasks({});
  EXPECT_EQ(read_file(scheduled_tasks_path()), "tasks = []\n");
  // Masked with perms::all to compare all the mode bits: read and write for the owner, and nothing
  // for anyone else.
  EXPECT_EQ(std::filesystem::status(scheduled_tasks_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  rewrite_file(scheduled_tasks_path(), "");
  EXPECT_TRUE(stored().empty());  // no `tasks` key
}

TEST_F(TaskStore, LoadNormalisesTheModeOnceAndDropsUnknownKeys) {
  rewrite_file(scheduled_tasks_path(), kOneTask);
  auto tasks = stored();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].mode, "chat");
  EXPECT_FALSE(tasks[0].last_error);
  // stored() only loads, so the changed text on disk shows that the load itself wrote the
  // corrected store back.
  const std::string written = read_file(scheduled_tasks_path());
  EXPECT_NE(written.find("mode = \"chat\""), std::string::npos) << written;
  EXPECT_EQ(written.find("colour"), std::string::npos);
  EXPECT_EQ(written.find("last_error"), std::string::npos);  // absent fields are left out
  // An unknown mode word loads as chat too; the commands refuse it.
  rewrite_file(scheduled_tasks_path(), std::string(kOneTask).replace(std::string(kOneTask).find(" Agent"), 6, "weekly"));
  // "weekly" takes the place of the six characters of " Agent", so the rest of the file is
  // unchanged.
  EXPECT_EQ(stored()[0].mode, "chat");
}

// A mode put right that cannot be written back (a full disk): one line on standard error, and the
// store is read as put right all the same.
TEST_F(TaskStore, AModeWriteBackThatFailsIsOneLineOnStandardError) {
  // Without a small disk the test is skipped on a developer's machine but fails in CI, so that the
  // case cannot drop out there unnoticed.
  if (auto why = zv_testing::SmallDisk::why_not()) {
    if (zv_testing::running_in_ci()) FAIL() << *why << " under CI=true";
    GTEST_SKIP() << *why;
  }
  zv_testing::SmallDisk disk;
  const auto folder = scheduled_tasks_path().parent_path();
  // The settings folder is replaced by a link into the small disk. scheduled_tasks_path() stays
  // the same, while the file behind it lies where space can run out.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::create_directories(disk.root() / "settings");
  std::filesystem::create_directory_symlink(disk.root() / "settings", folder);
  rewrite_file(scheduled_tasks_path(), kOneTask);
  // Filled only after the task file is written: the load can then read the file, and just the
  // write back fails.
  disk.fill();
  testing::StderrCapture err(dir().parent_path() / "stderr.txt");
  auto tasks = stored();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].mode, "chat");
  // Exactly one line: the failure is reported once, and the load still succeeds with the corrected
  // mode.
  ASSERT_EQ(err.lines().size(), 1u);
  const std::string prefix = "归一化定时任务模式后写回存储失败（" + core::path_display_string(scheduled_tasks_path()) + "）: ";
  EXPECT_TRUE(err.lines()[0].starts_with(prefix)) << err.lines()[0];
  EXPECT_NE(err.lines()[0].find("No space left on device"), std::string::npos) << err.lines()[0];
  disk.free_up();
}

TEST_F(TaskStore, AHandBrokenFileFailsEveryOperationAndIsNeverOverwritten) {
  std::string broken = kOneTask;
  // 15 is the length of "enabled = true\n" with its line break, so the whole line goes and the
  // field is missing.
  broken.erase(broken.find("enabled = true\n"), 15);
  rewrite_file(scheduled_tasks_path(), broken);
  const std::string error = error_of("list_scheduled_tasks_cmd", "{}");
  EXPECT_TRUE(error.starts_with("解析定时任务存储失败 ")) << error;
  EXPECT_NE(error.find("missing field `enabled`"), std::string::npos) << error;
  // Create and delete give the same error as the listing because each loads the store before it
  // looks at tasks, and the load fails for all three.
  EXPECT_EQ(error_of("create_scheduled_task_cmd", R"({"req":{"cron":"* * * * *","prompt":"x"}})"), error);
  EXPECT_EQ(error_of("delete_scheduled_task_cmd", R"({"taskId":"abc"})"), error);
  // Byte for byte the same file: none of the refused commands went on to a save.
  EXPECT_EQ(read_file(scheduled_tasks_path()), broken);

  // A save that finds a broken file (edited behind the lock's back) keeps it aside.
  ASSERT_TRUE(save_scheduled_task_store(ScheduledTaskStore{}));
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(scheduled_tasks_path().parent_path()))
    if (e.path().filename().string().starts_with("scheduled_tasks.toml.broken-")) aside.push_back(read_file(e.path()));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0], broken);
}

TEST_F(TaskStore, HandEditsAreReadAgainAndRunResultsChangeOnlyTheRunFields) {
  // The title is read once before the edit, so that a load which kept the first result instead of
  // reading the file again would fail below.
  rewrite_file(scheduled_tasks_path(), kOneTask);
  ASSERT_EQ(stored()[0].title, "周报");
  std::string edited = read_file(scheduled_tasks_path());
  edited.replace(edited.find("周报"), std::string("周报").size(), "月报");
  rewrite_file(scheduled_tasks_path(), edited);
  EXPECT_EQ(stored()[0].title, "月报");

  // Seven digits of fraction, which fit neither six nor three, so updated_at is expected with
  // nine: .123456700.
  fix_clock("2025-06-02T01:00:00.1234567Z");
  // The blanks around the id are trimmed before the lookup.
  ASSERT_TRUE(record_task_run_result("  abc ", {"2025-06-02T00:59:00+00:00", "boom", std::nullopt, false}));
  auto t = stored()[0];
  // Still the hand-edited title: recording a run result starts from the file as it is now, not
  // from an older copy.
  EXPECT_EQ(t.title, "月报");
  EXPECT_EQ(t.last_run_status, "error");
  EXPECT_EQ(t.last_error, "boom");
  EXPECT_FALSE(t.last_session_id);
  EXPECT_EQ(t.last_triggered_at, "2025-06-02T00:59:00+00:00");
  EXPECT_EQ(t.updated_at, "2025-06-02T01:00:00.123456700+00:00");
  // An unknown id and a blank id are two different errors here, with the same texts as the update
  // and delete commands use.
  EXPECT_EQ(record_task_run_result("gone", {"x", std::nullopt, std::nullopt, true}).error().message, "定时任务不存在: gone");
  EXPECT_EQ(record_task_run_result("  ", {"x", std::nullopt, std::nullopt, true}).error().message, "任务 ID 不能为空");
}

TEST_F(TaskStore, TimeTextsUseTheShortestExactFraction) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"2025-06-02T01:00:00Z", "2025-06-02T01:00:00+00:00"},
               {"2025-06-02T01:00:00.120Z", "2025-06-02T01:00:00.120+00:00"},
               {"2025-06-02T01:00:00.000250Z", "2025-06-02T01:00:00.000250+00:00"},
               {"2025-06-02T09:00:00.000000001+08:00", "2025-06-02T01:00:00.000000001+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(task_time_text(*parse_task_time(c.in)), c.out) << c.in;
}

// Follows two tasks through the commands, with the clock moved by hand so that the order and each
// updated_at are known exactly.
TEST_F(TaskCommands, CreateListUpdateDelete) {
  fix_clock("2025-06-01T08:00:00Z");
  core::Json a = data("create_scheduled_task_cmd", R"({"req":{"title":"  ","cron":" 0 9 * * 1 ","prompt":"  每周一\n\n整理   项目周报，并发给我看看吧好吗谢谢你啊啊啊 ","mode":"Agent"}})");
  // The title was blank, so it comes from the prompt: the line breaks and runs of blanks become
  // single blanks, and the result is cut to 24 characters, the two blanks counted, which drops the
  // last three.
  EXPECT_EQ(a.find("title")->as_string(), "每周一 整理 项目周报，并发给我看看吧好吗谢谢你");
  EXPECT_EQ(a.find("cron")->as_string(), "0 9 * * 1");
  // "Agent" is accepted and stored as "chat", unlike "task", which the commands refuse.
  EXPECT_EQ(a.find("mode")->as_string(), "chat");
  EXPECT_TRUE(a.find("enabled")->as_bool());
  EXPECT_EQ(a.find("created_at")->as_string(), "2025-06-01T08:00:00+00:00");
  EXPECT_EQ(a.find("updated_at")->as_string(), a.find("created_at")->as_string());
  // The length of a UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(a.find("id")->as_string().size(), 36u);
  // A field without a value is sent to the page as null, while the store file leaves it out.
  for (const char* k : {"last_triggered_at", "last_run_status", "last_error", "last_session_id", "running_since"})
    EXPECT_TRUE(a.find(k) && a.find(k)->is_null()) << k;
  const std::string id = a.find("id")->as_string();

  // Five seconds put the second task into a later whole second. Within one second the order would
  // fall to the random ids.
  clock().advance(std::chrono::seconds(5));
  core::Json b = data("create_scheduled_task_cmd", R"({"req":{"title":"B","cron":"*/5 * * * *","prompt":"b","enabled":false}})");
  EXPECT_FALSE(b.find("enabled")->as_bool());
  core::Json list = data("list_scheduled_tasks_cmd");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.items()[0].find("title")->as_string(), "B");  // newest first

  clock().advance(std::chrono::seconds(5));
  // The id is sent with a blank on each side and must still match. The null title counts as no
  // change, so the title made at creation stays.
  core::Json u = data("update_scheduled_task_cmd", R"({"req":{"id":" )" + id + R"( ","enabled":false,"title":null}})");
  EXPECT_FALSE(u.find("enabled")->as_bool());
  EXPECT_EQ(u.find("prompt")->as_string(), a.find("prompt")->as_string());
  EXPECT_EQ(u.find("title")->as_string(), a.find("title")->as_string());
  EXPECT_EQ(u.find("updated_at")->as_string(), "2025-06-01T08:00:10+00:00");
  // The first task is now the newest, at 08:00:10 against 08:00:05 for B, so the update has moved
  // it to the front.
  EXPECT_EQ(data("list_scheduled_tasks_cmd").items()[0].find("id")->as_string(), id);

  // The times and the last run are the scheduler's own: an update that names them changes the rest only.
  u = data("update_scheduled_task_cmd", R"({"req":{"id":")" + id +
                                            R"(","enabled":true,"created_at":"2020-01-01T00:00:00+00:00","updated_at":"x",)"
                                            R"("last_triggered_at":"x","last_run_status":"error","last_error":"x",)"
                                            R"("last_session_id":"x","running_since":"x"}})");
  EXPECT_TRUE(u.find("enabled")->as_bool());
  EXPECT_EQ(u.find("created_at")->as_string(), a.find("created_at")->as_string());
  // Equal to the time of the update before because the fixed clock has not moved since; the "x"
  // that was sent is ignored.
  EXPECT_EQ(u.find("updated_at")->as_string(), "2025-06-01T08:00:10+00:00");
  for (const char* k : {"last_triggered_at", "last_run_status", "last_error", "last_session_id", "running_since"})
    EXPECT_TRUE(u.find(k) && u.find(k)->is_null()) << k;

  // A valid message with a bad expression changes nothing.
  EXPECT_EQ(error_of("update_scheduled_task_cmd", R"({"req":{"id":")" + id + R"(","prompt":"新","cron":"* * *"}})"),
            "Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）");
  // The prompt passes its check before the cron fails, so this shows that the half-changed task
  // never reached the file.
  EXPECT_EQ(stored()[0].prompt, a.find("prompt")->as_string());

  // The error names the trimmed id, without the blank that was sent.
  EXPECT_EQ(error_of("delete_scheduled_task_cmd", R"({"taskId":"nope "})"), "定时任务不存在: nope");
  EXPECT_EQ(error_of("delete_scheduled_task_cmd", R"({"taskId":" "})"), "任务 ID 不能为空");
  EXPECT_TRUE(parse(call("delete_scheduled_task_cmd", R"({"taskId":")" + id + R"("})")).find("ok")->as_bool());
  EXPECT_EQ(data("list_scheduled_tasks_cmd").size(), 1u);
}

// Most cases hold more than one mistake, which pins the order of the checks: message, title, cron,
// mode. A title of 65 characters is one over the limit.
TEST_F(TaskCommands, RefuseBadInputAndStoreNothing) {
  struct Case {
    std::string req;
    std::string error;
  } cases[] = {
      {R"({"cron":"* * * * *","prompt":" "})", "任务消息不能为空"},
      {R"({"cron":"bad","prompt":" ","title":")" + std::string(65, 'x') + R"("})", "任务消息不能为空"},  // message first
      {R"({"cron":"bad","prompt":"p","title":")" + std::string(65, 'x') + R"("})", "任务标题过长，请控制在 64 字以内"},
      {R"({"cron":"0 0 * * 8","prompt":"p","mode":"task"})", "Cron 表达式无效: Days of Week must be less than 8. ('8' specified.)"},
      {R"({"cron":"0 0 * * 1","prompt":"p","mode":"task"})", "mode 仅支持 chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("create_scheduled_task_cmd", R"({"req":)" + c.req + "}"), c.error) << c.req;
  EXPECT_TRUE(stored().empty());
  // A refused create ends before the save, so even an empty store file must not appear.
  EXPECT_FALSE(std::filesystem::exists(scheduled_tasks_path()));

  // A missing required field fails while the arguments are read, so the call is rejected as a
  // whole instead of resolving with an error envelope.
  auto missing = zv_testing::run_command(table_, "create_scheduled_task_cmd", R"({"req":{"prompt":"p"}})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.body, "invalid args `req` for command `create_scheduled_task_cmd`: missing field `cron`");
  // An update that names no change is accepted as a request; it fails only because the task does
  // not exist.
  EXPECT_EQ(error_of("update_scheduled_task_cmd", R"({"req":{"id":"x"}})"), "定时任务不存在: x");
}

// The times of a and b differ only within one second, so the later fraction of a does not count
// and the higher id b goes first. The unreadable time of d counts as 0 and puts it last.
TEST_F(TaskCommands, ListOrdersBySecondsThenIdDescending) {
  auto a = task("a", "* * * * *", "2025-06-01T00:00:00.900+00:00");
  auto b = task("b", "* * * * *", "2025-06-01T00:00:00.100+00:00");
  auto c = task("c", "* * * * *", "2025-05-01T00:00:00+00:00");
  auto d = task("d", "* * * * *", "2025-05-01T00:00:00+00:00");
  d.updated_at = "not a time";
  // Stored in an order that differs from the expected one, so the listing has to sort.
  store_tasks({d, a, c, b});
  std::vector<std::string> ids;
  const core::Json list = data("list_scheduled_tasks_cmd");
  for (const auto& t : list.items()) ids.push_back(t.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "d"}));
}

// The command gives neither title nor mode, so the title comes from the message and the mode is
// "chat".
TEST_F(TaskCommands, TheTextCommandCreatesAnEnabledChatTask) {
  core::Json t = data("create_scheduled_task_from_text_cmd", R"({"text":"/cron 0 9 * * 1 | 写周报"})");
  EXPECT_EQ(t.find("cron")->as_string(), "0 9 * * 1");
  EXPECT_EQ(t.find("prompt")->as_string(), "写周报");
  EXPECT_EQ(t.find("title")->as_string(), "写周报");
  EXPECT_EQ(t.find("mode")->as_string(), "chat");
  EXPECT_TRUE(t.find("enabled")->as_bool());
  // A command word with nothing after it is answered with an example of the syntax.
  EXPECT_EQ(error_of("create_scheduled_task_from_text_cmd", R"({"text":"/cron"})"),
            "命令格式示例：/cron 0 9 * * 1 | 每周一 9 点输出项目周报（默认 chat 模式）");
  // Still one task: the refused text stored nothing.
  EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace scheduler
