#include "core/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "testing/wait.hpp"

TEST(TaskPool, BlockingJobsDoNotStarveLaterOnes) {
  core::TaskPool pool("test-pool", 1, 8);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) pool.post([&, gate] {
      ++started;
      gate.wait();
    });
  std::promise<void> quick;
  pool.post([&] { quick.set_value(); });
  const bool ran = zv_testing::ready_within(quick.get_future());  // although four workers are blocked
  release.set_value();
  ASSERT_TRUE(ran);
  EXPECT_GE(pool.thread_count(), 5u);
}

TEST(TaskPool, ThrowingJobKeepsWorkerAlive) {
  core::TaskPool pool("test-pool", 1, 1);
  pool.post([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  pool.post([&] { after.set_value(); });
  ASSERT_TRUE(zv_testing::ready_within(after.get_future()));
}

TEST(Cancel, CallbacksRunOnceAndLateRegistrationRunsAtOnce) {
  core::CancelSource src;
  auto tok = src.token();
  int calls = 0;
  auto id = tok.on_cancel([&] { ++calls; });
  int removed_calls = 0;
  auto id2 = tok.on_cancel([&] { ++removed_calls; });
  tok.remove_callback(id2);
  (void)id;
  EXPECT_FALSE(tok.cancelled());
  src.cancel();
  src.cancel();
  EXPECT_TRUE(tok.cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);
  int late = 0;
  tok.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(tok.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(core::CancelToken().wait_for(std::chrono::milliseconds(1)));
}

TEST(Cancel, RemovingACallbackWaitsForItsRunToEnd) {
  // The owner frees what its callback uses right after remove_callback, so a callback that a
  // cancel on another thread is running at that moment must have finished before it returns.
  core::CancelSource src;
  auto tok = src.token();
  std::atomic<bool> entered{false}, left{false};
  auto id = tok.on_cancel([&] {
    entered = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    left = true;
  });
  std::thread canceller([&] { src.cancel(); });
  EXPECT_TRUE(zv_testing::until([&] { return entered.load(); }));
  tok.remove_callback(id);
  EXPECT_TRUE(left.load());
  canceller.join();
}
