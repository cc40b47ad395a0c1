/*
 * Drives the stream registry through its public functions with a fresh registry and a hand-moved
 * clock for each test. The cases follow one id through replacement, refusal across sessions, and
 * stops that come too early or too late, reading the outcome from the cancel tokens.
 */
#include "chat/registry.hpp"

#include <gtest/gtest.h>

#include "chat/env_test_support.hpp"
#include "core/clock.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_fresh_streams();
    // Time stands still unless a test advances it, so expiry is exact and needs no sleeping.
    clock_ = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{});
    core::set_clock(clock_);
  }
  // Both the environment and the clock are process-wide, so they are put back for the tests that
  // follow.
  void TearDown() override {
    testing::reset_chat_env();
    core::set_clock(nullptr);
  }
  std::shared_ptr<core::FixedClock> clock_;
};

TEST_F(Registry, ASecondTurnUnderTheSameIdReplacesAndStopsTheFirst) {
  auto first = register_chat_stream("r-1", 1);
  ASSERT_TRUE(first);
  // Neither call names a session, so both count as the same one and replacement is allowed.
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
  // The refused call must leave the entry untouched: still generation 1, not 2.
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
  // Exactly ten seconds is already too old, because pruning drops ages equal to the limit.
  clock_->advance(10s);
  auto late = register_chat_stream("late", 3);
  EXPECT_FALSE(late->cancel.cancelled()) << "kept for 10 s only";
}

TEST_F(Registry, ACancelAfterTheTurnEndedChangesNothing) {
  ASSERT_TRUE(register_chat_stream("done", 1));
  unregister_chat_stream("done", 1);
  ASSERT_TRUE(cancel_chat_assistant_stream("done"));
  // The second stop shows that the first did not use up the record of the ended turn.
  ASSERT_TRUE(cancel_chat_assistant_stream("done"));
  auto next = register_chat_stream("done", 2);
  EXPECT_FALSE(next->cancel.cancelled());
}

TEST_F(Registry, BlankIdsAreRefusedAndTheMarkerIsRecognisedTrimmedOnly) {
  auto r = cancel_chat_assistant_stream(" \t ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "request_id 不能为空");
  EXPECT_TRUE(is_stream_cancelled_marker(" __ZELVIK_STREAM_CANCELLED__\n"));
  // Trailing text makes it an ordinary answer; the whole trimmed text has to equal the marker.
  EXPECT_FALSE(is_stream_cancelled_marker("__ZELVIK_STREAM_CANCELLED__ x"));
}

}  // namespace
}  // namespace chat
