#include "chat/running_turns.hpp"

#include <gtest/gtest.h>

#include "chat/env_test_support.hpp"
#include "chat/test_support.hpp"
#include "core/events.hpp"
#include "core/clock.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{});
    core::set_clock(clock_);
  }
  void TearDown() override { core::set_clock(nullptr); }
  testing::ChatEnvScope fresh_streams_ = testing::use_fresh_streams();
  std::shared_ptr<core::FixedClock> clock_;
};

TEST_F(Registry, ASecondTurnUnderTheSameIdReplacesAndStopsTheFirst) {
  auto first = register_chat_stream("r-1", 1);
  ASSERT_TRUE(first);
  auto second = register_chat_stream("r-1", 2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->cancel.cancelled());
  EXPECT_FALSE(second->cancel.cancelled());

  // The replaced turn's clean-up leaves the newer entry alone, so the stop button still reaches it.
  unregister_chat_stream("r-1", 1);
  EXPECT_TRUE(is_chat_stream_registered("r-1"));
  ASSERT_TRUE(cancel_chat_assistant_stream("  r-1 "));
  EXPECT_TRUE(second->cancel.cancelled());
  unregister_chat_stream("r-1", 2);
  EXPECT_FALSE(is_chat_stream_registered("r-1"));
}

TEST_F(Registry, AnIdRunningInAnotherSessionIsRefusedAndLeftRunning) {
  auto mine = register_chat_stream("shared", 1, "session-a");
  ASSERT_TRUE(mine);
  auto theirs = register_chat_stream("shared", 2, "session-b");
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().message, kRequestIdInUseError);
  EXPECT_FALSE(mine->cancel.cancelled());
  EXPECT_EQ(registered_generation("shared"), 1u);

  // The same session may still replace its own turn; once it ended the id is free for anyone.
  auto again = register_chat_stream("shared", 3, "session-a");
  ASSERT_TRUE(again);
  EXPECT_TRUE(mine->cancel.cancelled());
  unregister_chat_stream("shared", 3);
  EXPECT_TRUE(register_chat_stream("shared", 4, "session-b"));
}

TEST_F(Registry, ACancelBeforeRegistrationIsKeptForTenSeconds) {
  ASSERT_TRUE(cancel_chat_assistant_stream("early"));
  auto turn = register_chat_stream("early", 1);
  ASSERT_TRUE(turn);
  EXPECT_TRUE(turn->cancel.cancelled());
  unregister_chat_stream("early", 1);

  // Applied once: the next turn of that id runs on.
  auto again = register_chat_stream("early", 2);
  EXPECT_FALSE(again->cancel.cancelled());
  unregister_chat_stream("early", 2);

  ASSERT_TRUE(cancel_chat_assistant_stream("late"));
  clock_->advance(10s);
  auto late = register_chat_stream("late", 3);
  EXPECT_FALSE(late->cancel.cancelled()) << "kept for 10 s only";
}

TEST_F(Registry, ACancelAfterTheTurnEndedChangesNothing) {
  ASSERT_TRUE(register_chat_stream("done", 1));
  unregister_chat_stream("done", 1);
  ASSERT_TRUE(cancel_chat_assistant_stream("done"));
  ASSERT_TRUE(cancel_chat_assistant_stream("done"));
  auto next = register_chat_stream("done", 2);
  EXPECT_FALSE(next->cancel.cancelled());
}

TEST_F(Registry, BlankIdsAreRefusedAndTheMarkerIsRecognisedTrimmedOnly) {
  auto r = cancel_chat_assistant_stream(" \t ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "request_id 不能为空");
  EXPECT_TRUE(is_stream_cancelled_marker(" __ZELVIK_STREAM_CANCELLED__\n"));
  EXPECT_FALSE(is_stream_cancelled_marker("__ZELVIK_STREAM_CANCELLED__ x"));
}

// What a page opening the session late is given: the turn's events while it is registered, in the
// order the sinks got them, streamed text as one event per run, without the token counts; the
// newest turn of the session when a replaced one is still winding down; nothing once it ended.
TEST_F(Registry, ARunningTurnsEventsAreKeptForItsSessionUntilItEnds) {
  auto sink = std::make_shared<testing::EventLog>();
  core::add_event_sink(sink);
  struct Detach {
    testing::EventLog* log;
    ~Detach() { core::remove_event_sink(log); }
  } detach{sink.get()};
  const auto ev = [](std::string_view rid, std::initializer_list<core::JsonMember> more) {
    core::Json p = core::Json::object({{"request_id", rid}});
    for (const auto& [k, v] : more) p.set(k, v);
    return p;
  };

  emit_turn_event("chat-stream-chunk", ev("t-1", {{"chunk", "before"}}));
  ASSERT_TRUE(register_chat_stream("t-1", 1, "sess"));
  EXPECT_FALSE(running_turn_of_session("other"));
  emit_turn_event("chat-stream-chunk", ev("t-1", {{"chunk", "你"}}));
  emit_turn_event("chat-stream-chunk", ev("t-1", {{"chunk", "好"}}));
  emit_turn_event("chat-stream-token-usage", ev("t-1", {{"round", 1}}));
  emit_turn_event("chat-stream-tool-call", ev("t-1", {{"call_id", "c1"}, {"name", "read_file"}}));
  emit_turn_event("chat-stream-chunk", ev("t-1", {{"chunk", "！"}}));
  emit_turn_event("chat-stream-chunk", ev("t-2", {{"chunk", "another turn's"}}));
  EXPECT_EQ(sink->all().size(), 7u) << "every event goes out, kept or not";

  auto seen = running_turn_of_session("sess");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->dump(),
            R"({"request_id":"t-1","events":[)"
            R"({"name":"chat-stream-chunk","payload":{"chunk":"你好","request_id":"t-1"}},)"
            R"({"name":"chat-stream-tool-call","payload":{"request_id":"t-1","call_id":"c1","name":"read_file"}},)"
            R"({"name":"chat-stream-chunk","payload":{"chunk":"！","request_id":"t-1"}}]})");

  // The same id again in the session: the newer turn's events, from nothing.
  ASSERT_TRUE(register_chat_stream("t-1", 2, "sess"));
  EXPECT_EQ(running_turn_of_session("sess")->find("events")->size(), 0u);
  unregister_chat_stream("t-1", 2);
  EXPECT_FALSE(running_turn_of_session("sess"));
}

// A turn's shown text is held once: its chunks lie in the turn's own buffer and the replay reads
// them from there (the registry keeps bytes of its own only for pieces that came without one, the
// reasoning); the runs come out as before, and a turn replaced under its id keeps sending into
// its own text, which the newer turn's replay then reads as a run of its own.
TEST_F(Registry, AShownTextIsHeldOnceAndReplayedFromWhereTheTurnKeepsIt) {
  auto old_text = std::make_shared<ShownText>();
  ASSERT_TRUE(register_chat_stream("s-1", 1, "sess"));
  std::string big(256 * 1024, 'a');
  emit_shown_chunk(old_text, "s-1", "开头");
  emit_shown_chunk(old_text, "s-1", big);
  emit_turn_event("chat-stream-thinking-chunk", core::Json::object({{"chunk", "想"}, {"request_id", "s-1"}}));
  emit_shown_chunk(old_text, "s-1", "后来");
  EXPECT_EQ(own_kept_text_bytes_for_testing("sess"), std::optional<std::size_t>(std::string("想").size()))
      << "of the streamed text, only the reasoning is the registry's own";
  EXPECT_EQ(old_text->size(), std::string("开头").size() + big.size() + std::string("后来").size());
  auto seen = running_turn_of_session("sess");
  ASSERT_TRUE(seen);
  const auto& events = seen->find("events")->items();
  ASSERT_EQ(events.size(), 3u) << seen->dump().substr(0, 300);
  EXPECT_EQ(events[0].find("payload")->find("chunk")->as_string(), "开头" + big);
  EXPECT_EQ(events[1].dump(), R"({"name":"chat-stream-thinking-chunk","payload":{"chunk":"想","request_id":"s-1"}})");
  EXPECT_EQ(events[2].dump(), R"({"name":"chat-stream-chunk","payload":{"chunk":"后来","request_id":"s-1"}})");

  // Replaced: the old turn's late piece goes into its own text, and into the newer turn's replay
  // in one run with the newer turn's own first piece, as every page got them.
  ASSERT_TRUE(register_chat_stream("s-1", 2, "sess"));
  auto new_text = std::make_shared<ShownText>();
  emit_shown_chunk(old_text, "s-1", "旧的");
  emit_shown_chunk(new_text, "s-1", "新的");
  std::string tail;
  old_text->read(old_text->size() - std::string("旧的").size(), std::string::npos, tail);
  EXPECT_EQ(tail, "旧的");
  EXPECT_EQ(new_text->size(), std::string("新的").size());
  EXPECT_EQ(running_turn_of_session("sess")->dump(),
            R"({"request_id":"s-1","events":[{"name":"chat-stream-chunk","payload":{"chunk":"旧的新的","request_id":"s-1"}}]})");
  EXPECT_EQ(own_kept_text_bytes_for_testing("sess"), std::optional<std::size_t>(0));
  unregister_chat_stream("s-1", 1);
  unregister_chat_stream("s-1", 2);

  // With no turn registered the piece still lands in the turn's text (it reads its call from it).
  emit_shown_chunk(new_text, "s-1", "之后");
  EXPECT_EQ(new_text->size(), std::string("新的之后").size());
  EXPECT_FALSE(own_kept_text_bytes_for_testing("sess"));
}

}  // namespace
}  // namespace chat
