// Deleting a session whose turn still streams, through the program's own wiring of a session's end
// (app::register_commands): the delete cancels the turn and waits for its end before the folder
// goes, so the turn's last writes never make the session again.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "chat/running_turns.hpp"
#include "chat/turn_test_support.hpp"
#include "session/session.hpp"
#include "testing/commands.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
using chat::testing::FakeProvider;
using core::Json;
using namespace std::chrono_literals;

// What a caller that asks for the session is told while the turn ends, the delete waiting for it:
// read as the turn's last event goes out.
class AtTurnEnd : public core::EventSink {
 public:
  AtTurnEnd(std::string request_id, std::string session_id)
      : request_id_(std::move(request_id)), session_id_(std::move(session_id)) {}
  void emit(std::string_view name, const Json& payload) override {
    const Json* rid = payload.find("request_id");
    if (name != "chat-stream-done" || !rid || !rid->is_string() || rid->as_string() != request_id_) return;
    auto detail = session::get_session_detail(session_id_, 1);
    const bool listed = session::list_sessions(500, std::nullopt, std::nullopt).dump().find(session_id_) != std::string::npos;
    std::lock_guard lock(mu_);
    told_ = detail ? std::string("the session's detail") : detail.error().message;
    listed_ = listed;
  }
  std::optional<std::string> told() const {
    std::lock_guard lock(mu_);
    return told_;
  }
  bool listed() const {
    std::lock_guard lock(mu_);
    return listed_;
  }

 private:
  std::string request_id_, session_id_;
  mutable std::mutex mu_;
  std::optional<std::string> told_;
  bool listed_ = false;
};

class SessionDelete : public chat::testing::TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    app::register_commands(table_);
    // The program's chat environment holds the process's registry of running turns; the test's
    // own (a fresh one) goes over it, so no turn of another test is found.
    fresh_streams_.emplace(chat::testing::use_fresh_streams());
    name_ = core::ascii_lower(::testing::UnitTest::GetInstance()->current_test_info()->name());
    chat::testing::use_fake_provider(name_, settings::ProviderApiKind::openai);
  }
  void TearDown() override {
    session::set_session_end_hook(nullptr);
    TurnTest::TearDown();
  }
  std::string name_;
  core::CommandTable table_;
  std::optional<chat::testing::ChatEnvScope> fresh_streams_;
};

TEST_F(SessionDelete, TheRunningTurnIsCancelledAndEndedBeforeTheFolderGoes) {
  FakeProvider::instance().script(
      name_, chat::testing::replies({Json::object({{"hold", true}, {"text", "一半的回答"}, {"pieces", 100}})}), true);
  for (const bool first_turn : {true, false}) {
    SCOPED_TRACE(first_turn ? "during its first turn" : "during a later turn");
    const std::string sid = first_turn ? "del-first" : "del-later";
    if (!first_turn) {
      session::SessionInfo s;
      s.id = sid;
      s.title = "旧会话";
      ASSERT_TRUE(session::write_session_state(s));
    }
    const std::string rid = sid + "-r";
    auto at_end = std::make_shared<AtTurnEnd>(rid, sid);
    core::add_event_sink(at_end);
    struct Detach {
      const core::EventSink* sink;
      ~Detach() { core::remove_event_sink(sink); }
    } detach{at_end.get()};
    auto turn = std::async(std::launch::async, [&] { return chat::chat_assistant_stream(request("讲个长故事", "agent", rid, sid)); });
    // A delete that left the turn running fails the test at once, not when the provider gives up.
    struct StopOnExit {
      std::string rid;
      ~StopOnExit() { (void)chat::cancel_chat_assistant_stream(rid); }
    } stop_on_exit{rid};
    ASSERT_TRUE(zv_testing::until([&] { return chunks_text(rid) == "一半的回答"; })) << chunks_text(rid);
    ASSERT_TRUE(zv_testing::until([&] { return fs::exists(session_path(sid) / "messages.jsonl"); }));

    EXPECT_EQ(zv_testing::run_command(table_, "delete_session_cmd", R"({"sessionId":")" + sid + R"("})").body,
              R"({"ok":true,"data":null,"error":null})");
    ASSERT_FALSE(chat::is_chat_stream_registered(rid)) << "the delete returned before the turn's end";
    ASSERT_EQ(turn.wait_for(zv_testing::kWaitLimit), std::future_status::ready) << "the turn did not end";
    const chat::ChatReply r = turn.get();
    EXPECT_TRUE(r.data && r.data->cancelled);
    // The turn answered while the folder was still there: whoever asked then was told it is gone.
    EXPECT_EQ(at_end->told().value_or("no end event"), "会话未找到: " + sid);
    EXPECT_FALSE(at_end->listed());
    EXPECT_FALSE(fs::exists(session_path(sid))) << "the turn's end did not write the session again";
    EXPECT_FALSE(session::find_session_entry(sid));
    // A second delete finds nothing to delete, and says so.
    EXPECT_EQ(zv_testing::run_command(table_, "delete_session_cmd", R"({"sessionId":")" + sid + R"("})").body,
              R"({"ok":false,"data":null,"error":"删除会话失败: 会话不存在: )" + sid + R"("})");
  }
}

// Clearing the history does the same for every running turn: each is cancelled and has ended
// before the command answers, so none writes into the sessions folder as it goes (which failed the
// removal, or made a cleared session again).
TEST_F(SessionDelete, ClearingTheHistoryEndsEveryRunningTurnFirst) {
  FakeProvider::instance().script(
      name_, chat::testing::replies({Json::object({{"hold", true}, {"text", "一半的回答"}, {"pieces", 100}}),
                                     Json::object({{"hold", true}, {"text", "一半的回答"}, {"pieces", 100}})}),
      true);
  const std::vector<std::string> sids{"clear-a", "clear-b"};
  std::vector<std::future<chat::ChatReply>> turns;
  struct StopOnExit {
    std::vector<std::string> rids;
    ~StopOnExit() {
      for (const auto& rid : rids) (void)chat::cancel_chat_assistant_stream(rid);
    }
  } stop_on_exit;
  for (const auto& sid : sids) {
    const std::string rid = sid + "-r";
    stop_on_exit.rids.push_back(rid);
    turns.push_back(std::async(std::launch::async, [this, rid, sid] {
      return chat::chat_assistant_stream(request("讲个长故事", "agent", rid, sid));
    }));
    ASSERT_TRUE(zv_testing::until([&] { return chunks_text(rid) == "一半的回答"; })) << chunks_text(rid);
    ASSERT_TRUE(zv_testing::until([&] { return fs::exists(session_path(sid) / "messages.jsonl"); }));
  }
  EXPECT_EQ(zv_testing::run_command(table_, "clear_history_sessions_cmd", "{}").body,
            R"({"ok":true,"data":null,"error":null})");
  for (std::size_t i = 0; i < sids.size(); ++i) {
    SCOPED_TRACE(sids[i]);
    EXPECT_FALSE(chat::is_chat_stream_registered(sids[i] + "-r")) << "the clear returned before the turn's end";
    ASSERT_EQ(turns[i].wait_for(zv_testing::kWaitLimit), std::future_status::ready) << "the turn did not end";
    const chat::ChatReply r = turns[i].get();
    EXPECT_TRUE(r.data && r.data->cancelled);
    EXPECT_FALSE(fs::exists(session_path(sids[i]))) << "the turn's end made the session again";
    EXPECT_FALSE(session::find_session_entry(sids[i]));
  }
}

}  // namespace
