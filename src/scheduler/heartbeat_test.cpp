// Heartbeats: when a role is due, the request they send, the timestamp written under the
// role-store lock, retries, the in-flight set and the trigger command.

#include "scheduler/heartbeat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <fstream>

#include "scheduler/test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_home.hpp"
#include "testing/threads.hpp"

namespace scheduler {
namespace {

using testing::SchedulerTest;
using testing::use_wait_observer;

class Heartbeat : public SchedulerTest {
 protected:
  character::CharacterConfig role(std::string id) {
    character::CharacterConfig r = character::default_character();
    r.id = std::move(id);
    r.name = "小" + r.id;
    r.heartbeat_enabled = true;
    r.heartbeat_interval_hours = 1;
    return r;
  }
  void save_roles(const std::vector<character::CharacterConfig>& roles) {
    std::vector<character::CharacterConfig> all{character::default_character()};
    all.insert(all.end(), roles.begin(), roles.end());
    ASSERT_TRUE(character::save_character_store(all));
  }
  character::CharacterConfig stored_role(const std::string& id) {
    auto r = character::find_character_by_id(id);
    EXPECT_TRUE(r) << id;
    return r ? *r : character::CharacterConfig{};
  }
};

TEST_F(Heartbeat, IsDueOnceItsIntervalHasPassed) {
  const core::TimePoint now = *parse_task_time("2025-06-01T12:00:00Z");
  struct Case {
    std::uint32_t hours;
    std::optional<std::string> last;
    bool enabled, on, due;
  } cases[] = {
      {1, std::nullopt, true, true, true},
      {1, "2025-06-01T11:00:00+00:00", true, true, true},   // exactly 3600 s
      {1, "2025-06-01T11:00:01+00:00", true, true, false},  // 3599 s
      {0, "2025-06-01T11:00:00+00:00", true, true, true},   // 0 counts as 1 hour
      {2, "2025-06-01T11:00:00+00:00", true, true, false},
      {1, "not a time", true, true, true},
      {1, "2025-06-01T12:30:00+00:00", true, true, false},  // in the future
      {1, std::nullopt, false, true, false},
      {1, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    auto r = role("r");
    r.heartbeat_interval_hours = c.hours;
    r.last_heartbeat_at = c.last;
    r.enabled = c.enabled;
    r.heartbeat_enabled = c.on;
    EXPECT_EQ(heartbeat_due(r, now), c.due) << c.hours << " " << c.last.value_or("-");
  }
  auto future = role("r");
  future.last_heartbeat_at = "2025-06-01T12:30:00+00:00";
  EXPECT_TRUE(heartbeat_due(future, now + std::chrono::minutes(90)));
}

TEST_F(Heartbeat, RunsInTheDefaultSessionAndKeepsEditsMadeMeanwhile) {
  fix_clock("2025-06-01T12:00:00Z");
  auto r = role("amy");
  r.heartbeat_prompt = "   ";
  save_roles({r});
  turns_.answer = [this](const chat::ChatAssistantRequest&, std::size_t) {
    // The user renames the role while the turn runs.
    std::lock_guard lock(character::character_store_write_lock());
    auto all = *character::load_character_store();
    for (auto& x : all)
      if (x.id == "amy") x.name = "Amy 2";
    EXPECT_TRUE(character::save_character_store(all));
    clock().advance(std::chrono::seconds(2));
    return testing::ok_reply("default_amy");
  };
  run_heartbeat(r);
  ASSERT_EQ(turns_.count(), 1u);
  const auto& req = turns_.seen[0];
  EXPECT_EQ(req.content, kDefaultHeartbeatPrompt);
  EXPECT_EQ(req.mode, "chat");
  EXPECT_EQ(req.session_id, "default_amy");
  EXPECT_EQ(req.character_id, "amy");
  EXPECT_EQ(req.source->source, "heartbeat");
  EXPECT_EQ(req.source->source_label, "小amy heartbeat");
  EXPECT_EQ(req.source->source_platform, "local");
  EXPECT_EQ(req.source->source_chat_id, "amy");
  EXPECT_FALSE(req.source->source_event_id);
  auto after = stored_role("amy");
  EXPECT_EQ(after.name, "Amy 2");
  EXPECT_EQ(after.last_heartbeat_at, "2025-06-01T12:00:02+00:00");

  r.heartbeat_prompt = "  早上好  ";
  run_heartbeat(r);
  EXPECT_EQ(turns_.seen[1].content, "早上好");
}

TEST_F(Heartbeat, TheTimestampWaitsForTheRoleStoreLock) {
  save_roles({role("amy")});
  std::atomic<pid_t> beat_tid{0};
  turns_.answer = [&](const chat::ChatAssistantRequest&, std::size_t) {
    beat_tid = ::gettid();
    return testing::ok_reply("default_amy");
  };
  std::mutex& store_lock = character::character_store_write_lock();
  std::unique_lock held(store_lock);
  std::thread beat([&] { run_heartbeat(role("amy")); });
  // Its turn done, the beat thread waits for the held store lock itself before it writes.
  ASSERT_TRUE(zv_testing::until([&] { return beat_tid.load() != 0 && zv_testing::blocked_on(beat_tid.load(), store_lock); }));
  EXPECT_FALSE(character::load_character_store()->back().last_heartbeat_at);
  held.unlock();
  beat.join();
  EXPECT_TRUE(stored_role("amy").last_heartbeat_at);
}

TEST_F(Heartbeat, AFailedHeartbeatRetriesThenWaitsForTheNextInterval) {
  fix_clock("2025-06-01T12:00:00Z");
  auto r = role("amy");
  r.last_heartbeat_at = "2025-06-01T10:00:00+00:00";
  save_roles({r});
  int waits = 0;
  std::vector<std::chrono::milliseconds> lengths;
  const auto observe = use_wait_observer([&](WaitKind kind, std::chrono::milliseconds length) {
    if (kind == WaitKind::RetryBackoff) {
      ++waits;
      lengths.push_back(length);
      clock().advance(length);
    }
  });
  turns_.answer = [](const chat::ChatAssistantRequest&, std::size_t) {
    return testing::failed_reply("调用模型时出现错误: rate limit exceeded");
  };
  zv_testing::LogCapture logs;
  std::vector<std::string> lines;
  {
    testing::StderrCapture err(dir().parent_path() / "stderr.txt");
    run_heartbeat(r);
    lines = err.lines();
  }
  EXPECT_EQ(turns_.count(), 5u);
  // Standard error: a line before each of the four waits, then the failure.
  std::vector<std::string> expected;
  for (std::size_t n = 0; n < lengths.size(); ++n)
    expected.push_back(fmt::format("heartbeat: 可重试错误（amy, 第 {} 次重试, 等待 {}s）: 调用模型时出现错误: rate limit exceeded", n + 1,
                                   std::chrono::duration_cast<std::chrono::seconds>(lengths[n]).count()));
  expected.push_back("heartbeat: 调用失败 (amy): 调用模型时出现错误: rate limit exceeded");
  EXPECT_EQ(lines, expected);
  // The failure goes to the program's log, with the role beside it.
  ASSERT_EQ(logs.count(core::log::Level::Warn, "heartbeat: 调用失败"), 1u);
  for (const auto& rec : logs.records())
    if (rec.message == "heartbeat: 调用失败") {
      EXPECT_EQ(rec.target, "zelvik_work_lib::scheduler");
      EXPECT_NE(rec.fields.find(R"("role":"amy")"), std::string::npos) << rec.fields;
    }
  EXPECT_EQ(waits, 4);
  EXPECT_EQ(stored_role("amy").last_heartbeat_at, "2025-06-01T10:00:00+00:00");
  // Not again at the next check 60 s later, but once an interval has passed since the failure.
  const core::TimePoint failed = core::clock().now();
  EXPECT_FALSE(heartbeat_due(stored_role("amy"), failed + std::chrono::seconds(60)));
  EXPECT_TRUE(heartbeat_due(stored_role("amy"), failed + std::chrono::hours(1)));

  turns_.answer = [](const chat::ChatAssistantRequest&, std::size_t) { return testing::failed_reply("invalid api key"); };
  run_heartbeat(r);
  EXPECT_EQ(turns_.count(), 6u);  // not retryable: one attempt

  // A failure is one of this data folder's role: a role of the same id in another is due.
  const core::TimePoint next_check = core::clock().now() + std::chrono::seconds(60);
  EXPECT_FALSE(heartbeat_due(r, next_check));
  zv_testing::TempHome elsewhere;
  EXPECT_TRUE(heartbeat_due(r, next_check));
}

// What a heartbeat cannot do goes to standard error in its own sentence: a role list that does
// not read, a default session that cannot be had, a timestamp for a role deleted meanwhile.
TEST_F(Heartbeat, ItsOtherFailuresAreLinesOnStandardError) {
  testing::StderrCapture err(dir().parent_path() / "stderr.txt");
  run_heartbeat(role("../x"));
  save_roles({});
  run_heartbeat(role("ghost"));  // its turn succeeds; the role is not in the store
  zv_testing::write_file(character::characters_toml_path(), "[[characters]\nbroken");
  EXPECT_EQ(run_heartbeat_check(), 0u);
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "heartbeat: 获取默认会话失败 (../x): 角色 ID 无效");
  EXPECT_EQ(lines[1], "heartbeat: 更新时间戳失败 (ghost): 聊天对象未找到: ghost");
  EXPECT_TRUE(lines[2].starts_with("heartbeat: 加载角色列表失败: ")) << lines[2];
  EXPECT_EQ(turns_.count(), 1u);
}

TEST_F(Heartbeat, ChecksStartDueRolesOnceWhileTheyRun) {
  fix_clock("2025-06-01T12:00:00Z");
  auto off = role("bob");
  off.heartbeat_enabled = false;
  auto gone = role("cat");
  gone.deleted_at = "2025-05-01T00:00:00+00:00";
  save_roles({role("amy"), off, gone});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  turns_.answer = [&](const chat::ChatAssistantRequest&, std::size_t) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return testing::ok_reply("default_amy");
  };
  EXPECT_EQ(run_heartbeat_check(), 1u);
  ASSERT_TRUE(zv_testing::until([&] { return turns_.count() == 1u; }));
  EXPECT_TRUE(heartbeat_in_flight("amy"));
  EXPECT_EQ(run_heartbeat_check(), 0u);  // still running
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(zv_testing::until([&] { return !heartbeat_in_flight("amy"); }));
  EXPECT_TRUE(stored_role("amy").last_heartbeat_at);
  EXPECT_EQ(run_heartbeat_check(), 0u);  // done for this hour
  EXPECT_EQ(turns_.count(), 1u);
}

TEST_F(Heartbeat, TheTriggerRunsAnyRoleAtOnce) {
  auto off = role("bob");
  off.heartbeat_enabled = false;
  off.enabled = false;
  save_roles({off});
  EXPECT_TRUE(parse(call("trigger_heartbeat_cmd", R"({"characterId":"bob"})")).find("ok")->as_bool());
  ASSERT_TRUE(zv_testing::until([&] { return stored_role("bob").last_heartbeat_at.has_value(); }));
  EXPECT_EQ(turns_.count(), 1u);
  EXPECT_EQ(error_of("trigger_heartbeat_cmd", R"({"characterId":"nobody"})"), "获取角色失败: 聊天对象未找到: nobody");
  EXPECT_EQ(error_of("trigger_heartbeat_cmd", R"({"characterId":"../x"})"), "获取角色失败: 聊天对象未找到: ../x");
}

}  // namespace
}  // namespace scheduler
