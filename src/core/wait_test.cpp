#include "core/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "testing/wait.hpp"

namespace {

using namespace std::chrono_literals;

class ClockWait : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point(1000s));
    core::set_clock(clock_);
  }
  void TearDown() override { core::set_clock(nullptr); }

  // Starts a wait on another thread; `started` is set once its end is fixed on the clock.
  std::future<core::WaitEnd> start(std::chrono::nanoseconds length, core::WaitFor what) {
    auto started = std::make_shared<std::promise<void>>();
    auto seen = started->get_future();
    what.started = [started] { started->set_value(); };
    auto f = std::async(std::launch::async, [length, what = std::move(what)] { return core::wait_on_clock(length, what); });
    EXPECT_TRUE(zv_testing::ready_within(std::move(seen)));
    return f;
  }

  std::shared_ptr<core::FixedClock> clock_;
};

TEST_F(ClockWait, MovingTheClockEndsTheWaitExactlyAtItsLength) {
  auto f = start(10min, {});
  clock_->advance(10min - 1ns);
  // The move returns once the wait has looked at the new time: it is still under way.
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(core::pending_clock_waits(), 1u);
  clock_->advance(1ns);
  ASSERT_TRUE(zv_testing::ready_within(f));
  EXPECT_EQ(f.get(), core::WaitEnd::TimedOut);
  EXPECT_EQ(core::pending_clock_waits(), 0u);
}

TEST_F(ClockWait, CancelAndStopEndTheWaitAtOnce) {
  core::CancelSource source;
  auto token = source.token();
  auto cancelled = start(1h, {.cancel = &token});
  source.cancel();
  ASSERT_TRUE(zv_testing::ready_within(cancelled));
  EXPECT_EQ(cancelled.get(), core::WaitEnd::Cancelled);

  std::stop_source stop;
  auto stopped = start(1h, {.stop = stop.get_token()});
  stop.request_stop();
  ASSERT_TRUE(zv_testing::ready_within(stopped));
  EXPECT_EQ(stopped.get(), core::WaitEnd::Cancelled);

  // Already cancelled: no wait at all, even when the condition holds.
  EXPECT_EQ(core::wait_on_clock(1h, {.ready = [] { return true; }, .cancel = &token}), core::WaitEnd::Cancelled);
}

TEST_F(ClockWait, ASignalWakesTheWaitForItsCondition) {
  core::WaitSignal signal;
  std::atomic<bool> answered{false};
  std::atomic<int> asked{0};
  auto f = start(5min, {.ready =
                            [&] {
                              ++asked;
                              return answered.load();
                            },
                        .signal = &signal});
  // Nothing changed and the clock stands: the condition is not asked over and over.
  const int before = asked.load();
  signal.notify();
  answered = true;
  signal.notify();
  ASSERT_TRUE(zv_testing::ready_within(f));
  EXPECT_EQ(f.get(), core::WaitEnd::Ready);
  EXPECT_LE(asked.load() - before, 3);
}

TEST_F(ClockWait, NoWakeUpIsLostBetweenTheConditionAndTheSleep) {
  // A condition made true and notified while the waiter is between asking and sleeping must
  // still end the wait: each round notifies from inside the condition, the worst moment.
  for (int round = 0; round < 200; ++round) {
    core::WaitSignal signal;
    std::atomic<bool> flag{false};
    std::thread setter;
    std::atomic<bool> started{false};
    const auto end = core::wait_on_clock(1h, {.ready =
                                                  [&] {
                                                    if (!started.exchange(true)) setter = std::thread([&] {
                                                        flag = true;
                                                        signal.notify();
                                                      });
                                                    return flag.load();
                                                  },
                                              .signal = &signal});
    setter.join();
    ASSERT_EQ(end, core::WaitEnd::Ready) << "round " << round;
  }
}

TEST_F(ClockWait, TheRealClockBoundsAWait) {
  core::set_clock(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(core::wait_on_clock(30ms, {.ready = [] { return false; }}), core::WaitEnd::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  // A length past the end of time is cut, not overflowed: still cancellable.
  core::CancelSource source;
  auto token = source.token();
  auto f = std::async(std::launch::async, [&] { return core::wait_on_clock(std::chrono::nanoseconds::max(), {.cancel = &token}); });
  source.cancel();
  ASSERT_TRUE(zv_testing::ready_within(f));
  EXPECT_EQ(f.get(), core::WaitEnd::Cancelled);
  EXPECT_EQ(core::wait_on_clock(-5s), core::WaitEnd::TimedOut);
}

TEST_F(ClockWait, AMoveInTheStartHookCountsAgainstTheWait) {
  // Tests move the clock past a wait from its start hook: the end is fixed before the hook.
  EXPECT_EQ(core::wait_on_clock(1min, {.started = [this] { clock_->advance(1min); }}), core::WaitEnd::TimedOut);
}

}  // namespace
