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

// A wait for pooled work never needs a free worker: work no worker began runs on the waiter,
// and work a worker began is waited for. Its value or its exception reaches get().
TEST(PooledWork, AWaiterRunsWhatNoWorkerBeganAndWaitsForTheRest) {
  core::TaskPool pool("test-pool", 1, 1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<std::thread::id> busy_on;
  core::PooledWork<std::thread::id> busy(pool, [&, gate] {
    busy_on.set_value(std::this_thread::get_id());
    gate.wait();
    return std::this_thread::get_id();
  });
  const std::thread::id worker = busy_on.get_future().get();
  // The one worker is taken: what comes next is run by whoever waits for it.
  core::PooledWork<std::thread::id> queued(pool, [] { return std::this_thread::get_id(); });
  EXPECT_EQ(queued.get(), std::this_thread::get_id());
  core::PooledWork<int> failing(pool, []() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  release.set_value();
  EXPECT_EQ(busy.get(), worker);
  // Work nobody waits for is still done before its handle goes.
  std::atomic<bool> ran{false};
  { core::PooledWork<bool> dropped(pool, [&] { return ran = true; }); }
  EXPECT_TRUE(ran);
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
