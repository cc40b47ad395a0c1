// Reads that can take long run off the command thread: while it is held (or while a summary waits
// for the database), they and the commands behind them still answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/commands.hpp"
#include "core/executor.hpp"
#include "debug_trace/commands.hpp"
#include "session/commands.hpp"
#include "session/session.hpp"
#include "stat/commands.hpp"
#include "testing/commands.hpp"
#include "usage_db/usage_db.hpp"

namespace {

using namespace std::chrono_literals;

// Long enough that only a call that is never run misses it; no timing is asserted.
constexpr auto kAnswerLimit = 20s;

// Each test starts and ends with the session caches dropped, so no cached session carries over to
// the next. The three command groups registered in SetUp share table_, which send() dispatches
// through.
class ReadTasks : public zv_testing::HomeTest {
 protected:
  void SetUp() override {
    session::drop_all_session_caches();
    zv_stat::register_commands(table_);
    debug_trace::register_commands(table_);
    session::register_commands(table_);
  }
  void TearDown() override { session::drop_all_session_caches(); }

  // Returns without waiting for the answer, so a test can send several commands first and then
  // check which of them finish. The callback shares ownership of the promise, which keeps it alive
  // after this method returns. It must run at most once, as a second set_value would throw. A
  // shared_future is used because the tests call get() more than once on the same reply.
  std::shared_future<core::Outcome> send(const std::string& name, const std::string& args) {
    auto done = std::make_shared<std::promise<core::Outcome>>();
    std::shared_future<core::Outcome> f = done->get_future().share();
    core::Call c;
    c.name = name;
    c.args = *core::parse_json(args);
    EXPECT_TRUE(core::handle_invoke(table_, std::move(c), [done](core::Outcome o) { done->set_value(std::move(o)); }))
        << name;
    return f;
  }
};

TEST_F(ReadTasks, AnswerWhileTheCommandThreadIsHeld) {
  const std::string session = data("get_default_session_cmd", R"({"characterId":"zelvik"})").find("id")->as_string();
  ASSERT_EQ(session, "default_zelvik");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  core::command_thread().post([released, &holding] {
    holding.set_value();
    released.wait();
  });
  // Waits until the posted task is running, so the reads below are sent while the thread is
  // occupied and not before.
  holding.get_future().wait();
  // Its destructor ends the hold on each way out of the test, including the early return of a
  // failed ASSERT_EQ. Declared after release, it is destroyed first, while the promise it refers
  // to still exists.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release};

  const std::vector<std::pair<std::string, std::string>> reads = {
      {"list_sessions", "{}"},
      {"list_tasks", "{}"},
      {"get_session_detail", R"({"sessionId":")" + session + R"(","messageLimit":50})"},
      {"get_session_messages_page", R"({"sessionId":")" + session + R"(","offset":0,"limit":50})"},
      {"get_token_usage_summary_cmd", R"({"req":{"days":30}})"},
      {"get_token_usage_time_series_cmd", R"({"req":{"days":30}})"},
      {"list_usage_characters_cmd", "{}"},
      {"list_debug_trace_sessions_cmd", "{}"},
      {"list_debug_traces_cmd", R"({"sessionId":")" + session + R"("})"},
      {"get_debug_trace_stats_cmd", "{}"},
  };
  std::vector<std::shared_future<core::Outcome>> replies;
  for (const auto& [name, args] : reads) replies.push_back(send(name, args));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_EQ(replies[i].wait_for(kAnswerLimit), std::future_status::ready) << reads[i].first;
    EXPECT_TRUE(replies[i].get().resolved) << reads[i].first;
    // With position 0, rfind can match only at the start, so this is a prefix test: 0 for a
    // matching body, npos otherwise.
    EXPECT_EQ(replies[i].get().body.rfind("{\"ok\":true", 0), 0u) << reads[i].first << ": " << replies[i].get().body;
  }
}

TEST_F(ReadTasks, ListSessionsAnswersWhileASummaryWaits) {
  auto& slot = usage_db::usage_db_connection();
  std::unique_lock db_held(slot.mutex);  // a summary now waits as a slow one would
  auto summary = send("get_token_usage_summary_cmd", R"({"req":{"days":30}})");
  auto series = send("get_token_usage_time_series_cmd", R"({"req":{"days":7}})");
  auto list = send("list_sessions", "{}");
  auto rename = send("rename_session_cmd", R"({"sessionId":"none","title":"x"})");  // a sync command behind them
  ASSERT_EQ(list.wait_for(kAnswerLimit), std::future_status::ready);
  // Only the arrival of the rename's answer is checked, not whether the rename succeeded.
  ASSERT_EQ(rename.wait_for(kAnswerLimit), std::future_status::ready);
  EXPECT_EQ(list.get().body, R"({"ok":true,"data":[],"error":null})");
  // A zero wait only polls. A timeout here shows that both statistics reads were still pending
  // after the list had answered.
  EXPECT_EQ(summary.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(series.wait_for(0s), std::future_status::timeout);
  db_held.unlock();
  ASSERT_EQ(summary.wait_for(kAnswerLimit), std::future_status::ready);
  ASSERT_EQ(series.wait_for(kAnswerLimit), std::future_status::ready);
  EXPECT_EQ(summary.get().body.rfind("{\"ok\":true", 0), 0u) << summary.get().body;
  EXPECT_EQ(series.get().body.rfind("{\"ok\":true", 0), 0u) << series.get().body;
}

}  // namespace
