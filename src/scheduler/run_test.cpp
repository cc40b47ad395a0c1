// Run-now: the command through the table, its refusals, and one run against the fake provider
// through the real chat engine.

#include "scheduler/run.hpp"

#include <gtest/gtest.h>

#include "chat/provider_test_support.hpp"
#include "scheduler/tasks.hpp"
#include "scheduler/test_support.hpp"

namespace scheduler {
namespace {

using testing::SchedulerTest;

class RunNow : public SchedulerTest {
 protected:
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The blank task keeps a failed check from indexing an empty vector.
  ScheduledTask only() {
    auto all = stored();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ScheduledTask{} : all[0];
  }
};

// The fixed clock moves only inside the turn, which makes the start and end times of the run
// distinguishable in the stored task.
TEST_F(RunNow, RunsOneAttemptAndRecordsIt) {
  fix_clock("2025-06-01T10:00:00Z");
  store_tasks({task("a", "0 0 1 1 *", "2025-01-01T00:00:00+00:00")});
  turns_.answer = [this](const chat::ChatAssistantRequest&, std::size_t) {
    // The page sees the task running while its turn runs.
    auto t = stored();
    EXPECT_EQ(t[0].last_run_status, "running");
    EXPECT_EQ(t[0].running_since, "2025-06-01T10:00:00+00:00");
    // These three seconds separate the two stamps checked below: last_triggered_at stays at
    // 10:00:00, the start, while updated_at becomes 10:00:03, when the outcome is recorded.
    clock().advance(std::chrono::seconds(3));
    return testing::ok_reply("s-1");
  };
  // The padded id " a " must be trimmed before the lookup and come back as "a".
  core::Json r = data("run_scheduled_task_now_cmd", R"({"taskId":" a "})");
  EXPECT_EQ(r.dump(), R"({"task_id":"a","success":true,"session_id":"s-1","error":null})");
  ASSERT_EQ(turns_.count(), 1u);
  EXPECT_EQ(turns_.seen[0].source->source_event_id, "manual");
  auto t = only();
  EXPECT_EQ(t.last_run_status, "success");
  EXPECT_EQ(t.last_session_id, "s-1");
  EXPECT_EQ(t.last_triggered_at, "2025-06-01T10:00:00+00:00");
  EXPECT_EQ(t.updated_at, "2025-06-01T10:00:03+00:00");
  EXPECT_FALSE(t.running_since);
  // The run has to free its slot as well as clear the stored mark, or the next run-now would be
  // refused.
  EXPECT_FALSE(is_task_slot_claimed("a"));
}

// Covers the three ways a turn can fail: with an error text, ok but without data, and failed
// without any text. Each gives a reply with success false, and a single call to the turn shows
// that run-now does not use the retry path.
TEST_F(RunNow, AFailedTurnIsAnOkReplyAndIsNotRetried) {
  fix_clock("2025-06-01T10:00:00Z");
  store_tasks({task("a", "0 0 1 1 *", "2025-01-01T00:00:00+00:00")});
  turns_.answer = [](const chat::ChatAssistantRequest&, std::size_t) { return testing::failed_reply("rate limit"); };
  core::Json r = data("run_scheduled_task_now_cmd", R"({"taskId":"a"})");
  EXPECT_EQ(r.dump(), R"({"task_id":"a","success":false,"session_id":null,"error":"rate limit"})");
  EXPECT_EQ(turns_.count(), 1u);
  EXPECT_EQ(only().last_error, "rate limit");

  // An ok reply that carries no data names no session, so it must count as a failure. The same
  // task can run again here because the previous run cleared its mark and slot.
  turns_.answer = [](const chat::ChatAssistantRequest&, std::size_t) {
    chat::ChatReply r;
    r.ok = true;
    return r;
  };
  EXPECT_EQ(data("run_scheduled_task_now_cmd", R"({"taskId":"a"})").find("error")->as_string(),
            "定时任务执行失败：模型未返回会话结果");
  // A default reply is neither ok nor has an error text, which leads to the fixed "unknown error"
  // sentence.
  turns_.answer = [](const chat::ChatAssistantRequest&, std::size_t) { return chat::ChatReply{}; };
  EXPECT_EQ(data("run_scheduled_task_now_cmd", R"({"taskId":"a"})").find("error")->as_string(),
            "定时任务执行失败（未知错误）");
}

// Only a run of this process refuses, whatever its age; one marked by a start that is gone ended
// with it, however young, and the task runs now.
TEST_F(RunNow, RefusesOnlyRunsOfThisProcess) {
  fix_clock("2025-06-01T12:00:00Z");
  // One second old, exactly at the six-hour limit (21600 s, already stale), and a time that does
  // not parse (also stale).
  for (const char* since : {"2025-06-01T11:59:59+00:00", "2025-06-01T06:00:00+00:00", "garbage"}) {
    auto t = task("a", "0 0 1 1 *", "2025-01-01T00:00:00+00:00");
    t.last_run_status = "running";
    t.running_since = since;
    store_tasks({t});
    // Comparing the whole file shows that a refusal saves nothing, even for the stale values,
    // where the command has already changed its loaded copy.
    const std::string before = zv_testing::read_file(scheduled_tasks_path());
    {
      // While this claim lives, the stored mark belongs to this process. When the block ends the
      // slot is freed, and the very same mark then reads as left by a start that is gone.
      auto ours = claim_running_task_slot("a");
      ASSERT_TRUE(ours);
      EXPECT_EQ(error_of("run_scheduled_task_now_cmd", R"({"taskId":"a"})"), "该定时任务正在执行中，请稍后再试") << since;
      EXPECT_EQ(zv_testing::read_file(scheduled_tasks_path()), before) << since;
    }
    // The mark is unchanged since the refusal; only the missing slot lets the command through now.
    auto reply = parse(call("run_scheduled_task_now_cmd", R"({"taskId":"a"})"));
    EXPECT_TRUE(reply.find("ok")->as_bool()) << since << reply.dump();
    EXPECT_EQ(only().last_run_status, "success") << since;
    EXPECT_FALSE(only().running_since) << since;
  }
}

// The claim comes before the mark: a task held by a cron run between attempts is not marked.
TEST_F(RunNow, AHeldSlotRefusesWithoutMarking) {
  fix_clock("2025-06-01T12:00:00Z");
  store_tasks({task("a", "0 0 1 1 *", "2025-01-01T00:00:00+00:00")});
  // Claimed but not marked in the store, so running_since is empty and the refusal can only come
  // from the claim.
  auto held = claim_running_task_slot("a");
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of("run_scheduled_task_now_cmd", R"({"taskId":"a"})"), "该定时任务正在执行中，请稍后再试");
  // No status at all: the refusal came before mark_task_running and the save.
  EXPECT_FALSE(only().last_run_status);
  EXPECT_FALSE(only().running_since);
  EXPECT_EQ(turns_.count(), 0u);
}

TEST_F(RunNow, UnknownBlankAndDeletedTasks) {
  EXPECT_EQ(error_of("run_scheduled_task_now_cmd", R"({"taskId":"  "})"), "任务 ID 不能为空");
  EXPECT_EQ(error_of("run_scheduled_task_now_cmd", R"({"taskId":"nope"})"), "定时任务不存在: nope");
  // A missing taskId is turned down differently from a blank one: the call does not resolve at
  // all.
  auto missing = zv_testing::run_command(table_, "run_scheduled_task_now_cmd", "{}");
  EXPECT_FALSE(missing.resolved);

  store_tasks({task("a", "0 0 1 1 *", "2025-01-01T00:00:00+00:00")});
  turns_.answer = [](const chat::ChatAssistantRequest&, std::size_t) {
    // Deleting from inside the turn works because run-now has already dropped the store lock by
    // then.
    EXPECT_TRUE(delete_scheduled_task_cmd("a"));
    return testing::ok_reply("s-9");
  };
  testing::StderrCapture err(dir().parent_path() / "stderr.txt");
  // The turn itself succeeded, so the reply says so although its outcome has no task to be written
  // to.
  EXPECT_EQ(data("run_scheduled_task_now_cmd", R"({"taskId":"a"})").dump(),
            R"({"task_id":"a","success":true,"session_id":"s-9","error":null})");
  EXPECT_TRUE(stored().empty());
  // The outcome of a task deleted meanwhile cannot be recorded: standard error says so.
  EXPECT_EQ(err.lines(), std::vector<std::string>{"更新定时任务执行状态失败（a）: 定时任务不存在: a"});
}

TEST_F(RunNow, AgainstTheFakeProvider) {
  const auto engine_turn = testing::use_chat_turn(nullptr);  // the chat engine's own
  chat::testing::use_fake_provider("sched-run-now", settings::ProviderApiKind::anthropic);
  auto answer = core::parse_json(R"({"id":"msg_1","type":"message","role":"assistant","model":"m-1",)"
                                 R"("content":[{"type":"text","text":"周报已写好"}],"stop_reason":"end_turn",)"
                                 R"("usage":{"input_tokens":9,"output_tokens":3}})");
  ASSERT_TRUE(answer);
  // One scripted answer is enough, since run-now makes a single attempt; the request count below
  // checks that.
  chat::testing::FakeProvider::instance().script("sched-run-now",
                                                 core::Json(core::JsonArray{core::Json::object({{"json", *answer}})}));
  // The cron expression plays no part here: run-now starts the task whatever its schedule says.
  core::Json created = data("create_scheduled_task_cmd", R"({"req":{"cron":"0 9 * * 1","prompt":"写一份周报"}})");
  const std::string id = created.find("id")->as_string();
  core::Json r = data("run_scheduled_task_now_cmd", R"({"taskId":")" + id + R"("})");
  ASSERT_TRUE(r.find("success")->as_bool()) << r.dump();
  const std::string session = r.find("session_id")->as_string();
  EXPECT_FALSE(session.empty());
  auto sent = chat::testing::FakeProvider::instance().requests("sched-run-now");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].dump().find("写一份周报"), std::string::npos);
  auto t = stored()[0];
  EXPECT_EQ(t.last_run_status, "success");
  EXPECT_EQ(t.last_session_id, session);
  // Reading the messages of the session named in the reply shows that the id leads to the
  // conversation that holds the answer.
  const std::string log = zv_testing::read_file(session::sessions_dir() / session / "messages.jsonl");
  EXPECT_NE(log.find("周报已写好"), std::string::npos) << log;
}

}  // namespace
}  // namespace scheduler
