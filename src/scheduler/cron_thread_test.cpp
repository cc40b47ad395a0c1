// The cron pass and the cron loop with a fixed clock and a chat turn of the test's own.

#include "core/wait.hpp"
#include "scheduler/cron_thread.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "scheduler/test_support.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"

namespace scheduler {
namespace {

using testing::SchedulerTest;
using testing::use_wait_observer;

// Drives real passes against a stored task file, a clock that moves when the test moves it, and
// chat turns answered by turns_. A pass returns as soon as its runs are posted to the pool, so
// tests wait for finished() before they look at results.
class CronPass : public SchedulerTest {
 protected:
  void TearDown() override {
    // Runs started by a pass finish before the next test's home replaces this one.
    EXPECT_TRUE(zv_testing::until([] { return !is_task_slot_claimed("a") && !is_task_slot_claimed("b"); }))
        << "a run the pass started is still going";
    SchedulerTest::TearDown();
  }
  std::size_t pass() {
    auto r = run_cron_pass();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : 0;
  }
  // Looks the task up afresh at each call, so it shows what was last saved and not a copy from
  // before the pass. An unknown id fails the test and gives an empty task.
  ScheduledTask only(const std::string& id) {
    for (auto& t : stored())
      if (t.id == id) return t;
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  // Both halves are needed. A final status alone can be seen while the run still holds its slot,
  // and a pass at that moment would fail to claim the task and skip it, making the next count come
  // out one short.
  bool finished(const std::string& id) {
    auto t = only(id);
    return t.last_run_status && *t.last_run_status != "running" && !is_task_slot_claimed(id);
  }

  // Setting the variable is enough here, because run_cron_pass reads the zone again at its start,
  // before it searches.
  zv_testing::ScopedEnvOverride utc_{"TZ", "UTC"};
};

// The reference for a task that has not run yet is created_at. From 10:20:30 the next minute mark
// is 10:21:00, which is later than the first pass's now, and a time equal to now counts as due.
TEST_F(CronPass, DueTasksRunOnceAtOrAfterTheirTime) {
  fix_clock("2025-06-01T10:20:30Z");
  store_tasks({task("b", "* * * * *", "2025-06-01T10:20:30+00:00"), task("a", "* * * * *", "2025-06-01T10:20:30+00:00")});
  EXPECT_EQ(pass(), 0u);
  clock().advance(std::chrono::seconds(30));  // 10:21:00 exactly: due
  EXPECT_EQ(pass(), 2u);
  ASSERT_TRUE(zv_testing::until([&] { return finished("a") && finished("b"); }));
  EXPECT_EQ(turns_.count(), 2u);
  auto a = only("a");
  EXPECT_EQ(a.last_run_status, "success");
  // The mark holds the pass's own time, not the occurrence it ran for; the two agree here because
  // the clock stands exactly on the minute.
  EXPECT_EQ(a.last_triggered_at, "2025-06-01T10:21:00+00:00");
  EXPECT_FALSE(a.running_since);
  EXPECT_TRUE(a.last_session_id && a.last_session_id->starts_with("sess-"));

  // Read after both runs have finished, so the pool threads are no longer adding to it. Each
  // request has to be traceable to its task: the chat id is the task's id, and label and content
  // carry its title and prompt.
  for (const auto& req : turns_.seen) {
    EXPECT_EQ(req.mode, "chat");
    EXPECT_FALSE(req.session_id);
    EXPECT_FALSE(req.character_id);
    ASSERT_TRUE(req.source);
    EXPECT_EQ(req.source->source, "scheduler");
    EXPECT_EQ(req.source->source_platform, "local");
    EXPECT_EQ(req.source->source_label, "t-" + *req.source->source_chat_id);
    EXPECT_EQ(req.content, "p-" + *req.source->source_chat_id);
    EXPECT_FALSE(req.source->source_event_id);
  }
  clock().advance(std::chrono::seconds(15));
  EXPECT_EQ(pass(), 0u);  // next at 10:22:00
  // Now 10:22:00, one minute after the last trigger, so both tasks are due again. This also relies
  // on finished() above: a slot still held would lower the count.
  clock().advance(std::chrono::seconds(45));
  EXPECT_EQ(pass(), 2u);
}

// The last trigger at 09:00:05 makes 10:00:00 the next occurrence, long past at 15:00:10. Six
// hourly times went by, but the run moves last_triggered_at to 15:00:10, so the search goes on
// from there to 16:00:00 and the backlog becomes one run.
TEST_F(CronPass, MissedRunsAreMadeUpOnceAndDisabledTasksWait) {
  fix_clock("2025-06-01T15:00:10Z");
  auto hourly = task("a", "0 0 * * * *", "2025-06-01T08:00:00+00:00");
  hourly.last_triggered_at = "2025-06-01T09:00:05+00:00";
  auto off = task("b", "* * * * *", "2025-06-01T08:00:00+00:00");
  off.enabled = false;
  store_tasks({hourly, off});
  EXPECT_EQ(pass(), 1u);
  // Without this wait the pass below could return 0 merely because the run is still marked or its
  // slot held, which would say nothing about the schedule.
  ASSERT_TRUE(zv_testing::until([&] { return finished("a"); }));
  EXPECT_EQ(pass(), 0u);
  clock().advance(std::chrono::minutes(59) + std::chrono::seconds(50));  // 16:00:00
  EXPECT_EQ(pass(), 1u);
  EXPECT_FALSE(only("b").last_run_status);
}

// The slot is taken before the mark: a task whose earlier run still holds it is left as it was.
TEST_F(CronPass, AClaimedTaskIsNotMarkedRunning) {
  fix_clock("2025-06-01T10:21:00Z");
  store_tasks({task("a", "* * * * *", "2025-06-01T10:20:30+00:00")});
  {
    // Stands in for an earlier run that is still going. The slot is given back when this block
    // ends, which is why the pass after it can start the task.
    auto held = claim_running_task_slot("a");
    ASSERT_TRUE(held);
    EXPECT_EQ(pass(), 0u);
    auto t = only("a");
    EXPECT_FALSE(t.last_run_status);
    EXPECT_FALSE(t.running_since);
  }
  EXPECT_EQ(pass(), 1u);
}

// The six-hour rule is for the runs of this process: slots it holds.
TEST_F(CronPass, RunsHangingForSixHoursAreEnded) {
  fix_clock("2025-06-01T12:00:00Z");
  // Fires on 1 January only. Created at that very instant in 2025, its next time is in 2026, so no
  // task in this group is due and the pass affects them through the running mark alone.
  auto young = task("a", "0 0 1 1 *", "2025-01-01T00:00:00+00:00");
  young.last_run_status = "running";
  young.running_since = "2025-06-01T06:00:01+00:00";  // 21599 s
  auto old = task("b", "0 0 1 1 *", "2025-01-01T00:00:00+00:00");
  // Disabled on purpose: a pass deals with the running mark before it looks at enabled, so a
  // hanging run is ended on a disabled task too.
  old.enabled = false;
  old.last_run_status = "running";
  old.running_since = "2025-06-01T06:00:00+00:00";  // 21600 s
  auto unreadable = task("c", "0 0 1 1 *", "2025-01-01T00:00:00+00:00");
  unreadable.last_run_status = "running";
  // A start time that cannot be read counts as stale. Otherwise the task would be passed over as
  // running at every pass.
  unreadable.running_since = "yesterday";
  unreadable.last_triggered_at = "2025-05-01T00:00:00+00:00";
  store_tasks({young, old, unreadable});
  {
    // Holding the slots makes these marks look like runs of this process. Without them the pass
    // would take the runs for leftovers of an earlier start and record the interruption text in
    // place of the 360-minute one.
    auto a = claim_running_task_slot("a");
    auto b = claim_running_task_slot("b");
    auto c = claim_running_task_slot("c");
    EXPECT_EQ(pass(), 0u);
  }
  EXPECT_EQ(only("a").last_run_status, "running");
  for (const char* id : {"b", "c"}) {
    auto t = only(id);
    EXPECT_EQ(t.last_run_status, "error") << id;
    EXPECT_EQ(t.last_error, "上次执行超过 360 分钟未完成，已按中断处理") << id;
    EXPECT_FALSE(t.running_since) << id;
    EXPECT_EQ(t.updated_at, "2025-06-01T12:00:00+00:00") << id;
  }
  // A stale task that is enabled and due is not started again while its run holds the slot; once
  // the slot is free it runs.
  auto due = task("a", "* * * * *", "2025-01-01T00:00:00+00:00");
  due.last_run_status = "running";
  due.running_since = "2025-06-01T05:00:00+00:00";
  store_tasks({due});
  {
    auto held = claim_running_task_slot("a");
    EXPECT_EQ(pass(), 0u);
    // The pass ended the stale mark and then went on to the due check, where the claim failed. The
    // error text is still there because marking the task as running comes after a successful
    // claim.
    EXPECT_EQ(only("a").last_error, "上次执行超过 360 分钟未完成，已按中断处理");
  }
  EXPECT_EQ(pass(), 1u);
  ASSERT_TRUE(zv_testing::until([&] { return finished("a"); }));
  EXPECT_EQ(only("a").last_run_status, "success");
}

// A run left marked by a start that is gone (no slot of this process) ended with it, however
// young: the first pass ends it as interrupted, and the task is then due as any other. The file
// keeps its thirteen keys.
TEST_F(CronPass, RunsOfAStartThatIsGoneEndAsInterrupted) {
  fix_clock("2025-06-01T12:00:30Z");
  auto due = task("a", "* * * * *", "2025-01-01T00:00:00+00:00");
  due.last_run_status = "running";
  due.last_triggered_at = due.running_since = "2025-06-01T12:00:00+00:00";  // 30 s ago
  auto later = task("b", "0 0 1 1 *", "2025-01-01T00:00:00+00:00");
  later.last_run_status = "running";
  later.last_triggered_at = later.running_since = "2025-06-01T11:59:59+00:00";
  store_tasks({due, later});
  // No run starts, yet the pass still saves, because ending a mark counts as a change.
  EXPECT_EQ(pass(), 0u);  // a: next at 12:01:00
  for (const char* id : {"a", "b"}) {
    auto t = only(id);
    EXPECT_EQ(t.last_run_status, "error") << id;
    EXPECT_EQ(t.last_error, "上次执行因程序退出而中断") << id;
    EXPECT_FALSE(t.running_since) << id;
    EXPECT_EQ(t.updated_at, "2025-06-01T12:00:30+00:00") << id;
  }
  // Ending the run leaves the trigger time alone. The search therefore continues from 12:00:00,
  // and the interrupted occurrence is not run a second time.
  EXPECT_EQ(only("a").last_triggered_at, "2025-06-01T12:00:00+00:00");
  const std::string file = zv_testing::read_file(scheduled_tasks_path());
  for (const char* key : {"id", "title", "cron", "prompt", "mode", "enabled", "created_at", "updated_at",
                          "last_triggered_at", "last_run_status", "last_error"})
    EXPECT_NE(file.find(std::string("\n") + key + " = "), std::string::npos) << key << "\n" << file;
  std::size_t keys = 0;
  // Counts key lines by their separator, stepping over its three characters after each hit. It
  // works because no value in these two tasks contains " = ". The two keys not written are
  // running_since and last_session_id.
  for (std::size_t at = 0; (at = file.find(" = ", at)) != std::string::npos; at += 3) ++keys;
  EXPECT_EQ(keys, 2u * 11u) << file;  // no session yet, no run going: 11 of the 13 each
  clock().advance(std::chrono::seconds(30));
  EXPECT_EQ(pass(), 1u);
  ASSERT_TRUE(zv_testing::until([&] { return finished("a"); }));
  EXPECT_EQ(only("a").last_run_status, "success");
}

TEST_F(CronPass, RetryableFailuresGetFiveAttemptsOthersOne) {
  fix_clock("2025-06-01T10:21:00Z");
  std::vector<std::chrono::milliseconds> waits;
  std::mutex waits_mu;
  // The observer is called on the pool thread that is about to wait, hence the mutex. Moving the
  // clock by the length of the wait lets the backoff end without real time passing.
  const auto observe = use_wait_observer([&](WaitKind kind, std::chrono::milliseconds length) {
    if (kind != WaitKind::RetryBackoff) return;
    std::lock_guard lock(waits_mu);
    waits.push_back(length);
    clock().advance(length);
  });
  turns_.answer = [](const chat::ChatAssistantRequest& req, std::size_t) {
    if (req.source->source_chat_id == "a") return testing::failed_reply("调用模型时出现错误: HTTP 429 Too Many Requests");
    return testing::failed_reply("调用模型时出现错误: HTTP 401 invalid key");
  };
  store_tasks({task("a", "* * * * *", "2025-06-01T10:20:30+00:00"), task("b", "* * * * *", "2025-06-01T10:20:30+00:00")});
  testing::StderrCapture err(dir().parent_path() / "stderr.txt");
  EXPECT_EQ(pass(), 2u);
  ASSERT_TRUE(zv_testing::until([&] { return finished("a") && finished("b"); }));
  std::size_t for_a = 0;
  // Adds 1 for each request that came from task a. Five from a and one from b make the total of
  // six, and five attempts have four waits between them.
  for (const auto& r : turns_.seen) for_a += r.source->source_chat_id == "a";
  EXPECT_EQ(for_a, 5u);
  EXPECT_EQ(turns_.count(), 6u);
  ASSERT_EQ(waits.size(), 4u);
  for (std::size_t n = 0; n < 4; ++n) {
    // The base doubles each time: 5000, 10000, 20000 and 40000 ms. The actual wait may be up to a
    // quarter longer, so the first lies from 5000 to just under 6250 ms, and the test checks the
    // range because the exact value varies.
    const auto base = std::chrono::milliseconds(5000 << n);
    EXPECT_GE(waits[n], base);
    EXPECT_LT(waits[n], base + base / 4);
  }
  EXPECT_EQ(only("a").last_error, "调用模型时出现错误: HTTP 429 Too Many Requests");
  EXPECT_EQ(only("b").last_run_status, "error");
  // A line on standard error before each wait, and none when the attempts end.
  std::vector<std::string> expected;
  for (std::size_t n = 0; n < waits.size(); ++n)
    expected.push_back(fmt::format("定时任务可重试错误（task: a, 第 {} 次重试, 等待 {}s）: 调用模型时出现错误: HTTP 429 Too Many Requests",
                                   n + 1, std::chrono::duration_cast<std::chrono::seconds>(waits[n]).count()));
  EXPECT_EQ(err.lines(), expected);
}

// Covers three ways to have no next time: the wrong number of fields, a value out of range, and an
// expression that parses but matches no date.
TEST_F(CronPass, ScheduleErrorsAreWrittenOnce) {
  fix_clock("2025-06-01T10:21:00Z");
  store_tasks({task("a", "* * *", "2025-06-01T10:20:30+00:00"), task("b", "0 0 * * 9", "2025-06-01T10:20:30+00:00"),
               task("c", "0 0 30 2 *", "2025-06-01T10:20:30+00:00")});
  EXPECT_EQ(pass(), 0u);
  auto a = only("a");
  EXPECT_EQ(a.last_run_status, "error");
  EXPECT_EQ(a.last_error, "调度检查失败: Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）");
  EXPECT_EQ(only("b").last_error, "调度检查失败: Cron 表达式无效: Days of Week must be less than 8. ('9' specified.)");
  EXPECT_EQ(only("c").last_error, "调度检查失败: 该 Cron 表达式在未来 5 年内没有可执行的时间");
  const auto written = std::filesystem::last_write_time(scheduled_tasks_path());
  for (int i = 0; i < 20; ++i) {
    clock().advance(std::chrono::seconds(15));
    EXPECT_EQ(pass(), 0u);
  }
  // Twenty further passes meet the same three errors. An unchanged file time shows that they saved
  // nothing at all, which is stronger than finding the same text in the file.
  EXPECT_EQ(std::filesystem::last_write_time(scheduled_tasks_path()), written);
  EXPECT_EQ(only("a").updated_at, a.updated_at);
}

TEST_F(CronPass, TheParseCacheHoldsAtMost512Expressions) {
  fix_clock("2025-06-01T10:21:00Z");
  const std::size_t before = cron_parse_cache_size();
  std::vector<ScheduledTask> tasks;
  // Six fields each: i % 60 is the second and i / 60 the minute of 03:00 on 4 May, so the 513
  // expressions are distinct. From June 2025 the next such day is in 2026, so they are parsed and
  // cached but start nothing.
  for (int i = 0; i < 513; ++i) {
    auto t = task("t" + std::to_string(i), std::to_string(i % 60) + " " + std::to_string(i / 60) + " 3 4 5 * ", "2025-06-01T10:20:30+00:00");
    tasks.push_back(t);
  }
  store_tasks(tasks);
  EXPECT_EQ(pass(), 0u);
  // The cache is shared by the whole process and is emptied outright when a new entry finds 512 in
  // it. Starting from 0, the 513th entry clears it and leaves 1; starting from 5, the 508th clears
  // it and five more follow, leaving 6.
  EXPECT_EQ(cron_parse_cache_size(), before % 512 + 1);
}

TEST_F(CronPass, TheLoopPassesEvery15SecondsOnTheClock) {
  fix_clock("2025-06-01T10:20:50Z");
  store_tasks({task("a", "* * * * *", "2025-06-01T10:20:30+00:00")});
  std::atomic<int> waits{0};
  const auto observe = use_wait_observer([&](WaitKind kind, std::chrono::milliseconds length) {
    if (kind == WaitKind::CronPass && length == std::chrono::seconds(15)) ++waits;
  });
  {
    // Leaving the block requests stop and joins the thread, so the loop has ended before the
    // observer and the counter it uses are destroyed.
    std::jthread loop([](std::stop_token stop) { cron_scheduler_loop(stop); });
    ASSERT_TRUE(zv_testing::until([&] { return waits.load() == 1; }));
    EXPECT_EQ(turns_.count(), 0u);
    // At 10:21:04 the task has been due for four seconds, yet it must not run: being due is
    // noticed by a pass, and the next one comes a full 15 seconds after the first.
    clock().advance(std::chrono::seconds(14));
    // The move returns once the loop's wait has looked at the new time: still under way, so no
    // second pass has started (a new wait would be counted before it is under way).
    EXPECT_EQ(core::pending_clock_waits(), 1u);
    EXPECT_EQ(waits.load(), 1);
    EXPECT_EQ(turns_.count(), 0u);
    clock().advance(std::chrono::seconds(1));  // 10:21:05, the second pass
    ASSERT_TRUE(zv_testing::until([&] { return turns_.count() == 1u && waits.load() == 2; }));
  }
  ASSERT_TRUE(zv_testing::until([&] { return finished("a"); }));
}

// A pass that cannot read the store says so in one line on standard error, and the loop goes on.
TEST_F(CronPass, AFailedPassIsOneLineOnStandardError) {
  fix_clock("2025-06-01T10:20:50Z");
  zv_testing::rewrite_file(scheduled_tasks_path(), "[[tasks]]\nid = 1\n");
  // Called once directly to learn the error text, so that the test can expect the loop's line
  // without spelling out the store's message. It runs before standard error is captured and so
  // adds no line to the count.
  const auto failure = run_cron_pass();
  ASSERT_FALSE(failure);
  std::atomic<int> waits{0};
  const auto observe = use_wait_observer([&](WaitKind kind, std::chrono::milliseconds) {
    if (kind == WaitKind::CronPass) ++waits;
  });
  testing::StderrCapture err(dir().parent_path() / "stderr.txt");
  {
    std::jthread loop([](std::stop_token stop) { cron_scheduler_loop(stop); });
    ASSERT_TRUE(zv_testing::until([&] { return waits.load() == 1; }));
    // Reaching a second wait proves that the loop survived the first failure. Both passes fail on
    // the same file, and the same line is written once for each of them.
    clock().advance(std::chrono::seconds(15));
    ASSERT_TRUE(zv_testing::until([&] { return waits.load() == 2; }));
  }
  const std::string line = "拉取定时任务失败: " + failure.error().message;
  EXPECT_EQ(err.lines(), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace scheduler
