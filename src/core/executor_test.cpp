#include "core/executor.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/wait.hpp"
#include "testing/threads.hpp"
#include "testing/wait.hpp"

namespace {

using namespace std::chrono_literals;

// What a job leaves to the end of its worker's thread: a thread-local object whose destruction,
// once the thread returns, is counted in the test's own state. It waits first for the pool to be
// gone (a bounded wait: a pool that joins its workers is never gone before its tails end, so they
// wait the bound out), so a thread the pool did not join would still be ending when its pool is
// gone, and say so. The bound is a wait on a condition, not a count of yields: on two busy cores
// each yield may give up a whole time slice, and 2,000 of them took up to half a minute.
struct WorkerTails {
  std::atomic<int> ended{0};
  std::atomic<int> after_pool{0};
  std::mutex mu;
  std::condition_variable cv;
  bool pool_gone = false;
  void gone() {
    std::lock_guard lock(mu);
    pool_gone = true;
    cv.notify_all();
  }
};

void leave_worker_tail(WorkerTails& tails) {
  struct Tail {
    WorkerTails* tails = nullptr;
    ~Tail() {
      if (!tails) return;
      std::unique_lock lock(tails->mu);
      if (tails->cv.wait_for(lock, 100ms, [&] { return tails->pool_gone; })) ++tails->after_pool;
      ++tails->ended;
    }
  };
  thread_local Tail tail;
  tail.tails = &tails;
}

class FixedClockPool : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point(1000s));
    core::set_clock(clock_);
  }
  void TearDown() override { core::set_clock(nullptr); }
  std::shared_ptr<core::FixedClock> clock_;
};

}  // namespace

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

// The workers a pool keeps start with it, before any job, and take its jobs: posted one after
// another, each runs on one of them; two that need each other run side by side on both. These
// pools may start no other worker, so whichever takes each job is theirs to say. (A pool that may
// start more can start a third here on a busy machine, and rightly: a job's worker is back among
// the idle ones only after its job has said it is done, so the next job may find none idle.)
TEST(TaskPool, ItsKeptWorkersStartWithItAndTakeJobsInTurn) {
  core::TaskPool elastic("test-kept-of-8", 2, 8);
  EXPECT_TRUE(zv_testing::until([] { return zv_testing::threads_named("test-kept-of-8") == 2; }));
  EXPECT_EQ(elastic.thread_count(), 2u);

  core::TaskPool pool("test-kept-two", 2, 2);
  ASSERT_TRUE(zv_testing::until([] { return zv_testing::threads_named("test-kept-two") == 2; }));
  const std::vector<pid_t> kept = zv_testing::thread_ids_named("test-kept-two");
  const auto on_kept = [&](pid_t tid) { return std::find(kept.begin(), kept.end(), tid) != kept.end(); };
  for (int i = 0; i < 40; ++i) {
    std::promise<pid_t> ran_on;
    pool.post([&] { ran_on.set_value(::gettid()); });
    auto tid = ran_on.get_future();
    ASSERT_TRUE(zv_testing::ready_within(tid)) << "job " << i;
    EXPECT_TRUE(on_kept(tid.get())) << "job " << i;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::set<pid_t> side_by_side;
  std::promise<void> first, second;
  const auto job = [&](std::promise<void>& done) {
    return [&] {
      std::unique_lock lock(mu);
      side_by_side.insert(::gettid());
      cv.notify_all();
      cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return side_by_side.size() == 2; });
      done.set_value();
    };
  };
  pool.post(job(first));
  pool.post(job(second));
  ASSERT_TRUE(zv_testing::ready_within(first.get_future()));
  ASSERT_TRUE(zv_testing::ready_within(second.get_future()));
  EXPECT_EQ(side_by_side.size(), 2u);
  EXPECT_TRUE(std::ranges::all_of(side_by_side, on_kept));
  EXPECT_EQ(pool.thread_count(), 2u);
}

// Jobs that all block take workers up to the pool's bound and no further; the rest wait their
// turn and still run, never more at once than the bound.
TEST(TaskPool, BlockingJobsTakeWorkersUpToTheBoundAndTheRestWait) {
  constexpr int kJobs = 12;
  constexpr std::size_t kMost = 4;
  core::TaskPool pool("test-bounded", 1, kMost);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> running{0}, most{0}, ran{0};
  for (int i = 0; i < kJobs; ++i) pool.post([&, gate] {
      const int now = ++running;
      for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      gate.wait();
      --running;
      ++ran;
    });
  EXPECT_TRUE(zv_testing::until([&] { return running == static_cast<int>(kMost); }));
  EXPECT_EQ(pool.thread_count(), kMost);
  EXPECT_EQ(ran, 0);
  release.set_value();
  EXPECT_TRUE(zv_testing::until([&] { return ran == kJobs; }));
  EXPECT_EQ(most, static_cast<int>(kMost));
  EXPECT_LE(pool.thread_count(), kMost);
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A job takes 16 MiB in blocks small enough for the allocator's arenas, touches them, keeps a
// small block after each (so no two freed blocks join up and no arena's end can be cut off) and
// frees the big ones: that memory stays the process's until the pool, gone quiet, gives it back.
// Exits 0 when it was, 2 when the blocks were not resident when freed, 3 when they stayed.
[[noreturn]] void give_back_in_this_process() {
  constexpr std::size_t kBlocks = 256, kBlock = 64 * 1024;
  constexpr long kHeldKib = static_cast<long>(kBlocks * kBlock / 1024);
  core::TaskPool pool("test-give-back", 1, 1);
  std::vector<void*> pins;
  long before = 0, held = 0;
  std::promise<void> freed;
  pool.post([&] {
    before = resident_kib();
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    pins.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
      pins.push_back(std::malloc(64));
      std::memset(pins.back(), 1, 64);
    }
    for (void* b : blocks) std::free(b);
    held = resident_kib();
    freed.set_value();
  });
  if (!zv_testing::ready_within(freed.get_future())) std::_Exit(4);
  if (held - before < kHeldKib * 3 / 4) {
    std::fprintf(stderr, "the freed blocks were not resident when freed: %ld KiB more, of %ld\n", held - before, kHeldKib);
    std::_Exit(2);
  }
  // An earlier give-back in this process may make the first one wait out its second: quiet jobs
  // keep coming until it is due.
  const bool given_back = zv_testing::until([&] {
    pool.post([] {});
    return resident_kib() < held - kHeldKib / 2;
  });
  if (!given_back) {
    std::fprintf(stderr, "resident %ld KiB, %ld when freed\n", resident_kib(), held);
    std::_Exit(3);
  }
  for (void* p : pins) std::free(p);
  std::_Exit(0);
}

// Measured in a process of its own (the binary run again for this test alone): what earlier
// tests, or earlier rounds of this one, left with the allocator is not the job's to give back,
// and memory they left free is where the job's blocks would go without growing the process.
TEST(TaskPool, WhatAJobFreedIsGivenBackOnceThePoolIsQuiet) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(give_back_in_this_process(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(TaskPool, ThrowingJobKeepsWorkerAlive) {
  core::TaskPool pool("test-pool", 1, 1);
  pool.post([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  pool.post([&] { after.set_value(); });
  ASSERT_TRUE(zv_testing::ready_within(after.get_future()));
}

TEST(TaskPool, ADestroyedPoolHasJoinedEveryWorker) {
  WorkerTails tails;
  {
    core::TaskPool pool("zv-test-joined", 0, 4);
    // Four jobs that wait for one another take four workers.
    std::latch together(4);
    for (int i = 0; i < 4; ++i) pool.post([&] {
        leave_worker_tail(tails);
        together.arrive_and_wait();
      });
  }
  tails.gone();
  EXPECT_EQ(tails.ended, 4);
  EXPECT_EQ(tails.after_pool, 0);
  EXPECT_TRUE(zv_testing::until([] { return zv_testing::threads_named("zv-test-joined") == 0; }));
}

// At exit the pools stop in turn: what each holds is done (a job may still hand work on to a pool
// stopped after it), then it takes nothing more and its workers are joined.
TEST(TaskPool, StoppedPoolsFinishWhatTheyHoldThenTakeNoJob) {
  WorkerTails tails;
  core::TaskPool outer("zv-test-outer", 1, 1);
  core::TaskPool inner("zv-test-inner", 0, 2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  outer.post([&, gate] {
    leave_worker_tail(tails);
    gate.wait();
    inner.post([&] { ++ran; });
    ++ran;
  });
  outer.post([&] { ++ran; });  // queued behind the first
  auto stopped = std::async(std::launch::async, [&] { return core::stop_pools({&outer, &inner}, zv_testing::kWaitLimit); });
  // The stop waits on the clock for the workers; the jobs are let go only then.
  ASSERT_TRUE(zv_testing::until([] { return core::pending_clock_waits() == 1; }));
  release.set_value();
  EXPECT_TRUE(stopped.get());
  tails.gone();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(tails.ended, 1);
  EXPECT_EQ(tails.after_pool, 0);
  EXPECT_EQ(outer.thread_count() + inner.thread_count(), 0u);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> seen = held;
  EXPECT_FALSE(outer.post([held = std::move(held), &ran] { ++ran; }));
  EXPECT_TRUE(seen.expired());  // dropped unrun, not kept
  EXPECT_FALSE(inner.post([&] { ++ran; }));
  EXPECT_EQ(ran, 3);
}

// A job that waits on a cancel token nobody fires does not hold the stop past its bound, which the
// pools stopped after it share; the job's worker is joined once its token ends the job.
TEST_F(FixedClockPool, AStopGivesAJobStuckOnItsCancelTokenTheBoundOnly) {
  WorkerTails tails;
  core::CancelSource cancel;
  const core::CancelToken token = cancel.token();
  std::atomic<bool> job_ended{false};
  auto stuck = std::make_unique<core::TaskPool>("zv-test-stuck", 0, 2);
  core::TaskPool later("zv-test-later", 0, 2);
  stuck->post([&] {
    leave_worker_tail(tails);
    core::wait_on_clock(24h, {.cancel = &token});
    job_ended = true;
  });
  ASSERT_TRUE(zv_testing::until([] { return core::pending_clock_waits() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { return core::stop_pools({stuck.get(), &later}, 5s); });
  ASSERT_TRUE(zv_testing::until([] { return core::pending_clock_waits() == 2; }));
  clock_->advance(5s);
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(job_ended);
  EXPECT_EQ(stuck->thread_count(), 1u);
  EXPECT_FALSE(stuck->post([] {}));
  EXPECT_FALSE(later.post([] {}));  // stopped too, with nothing of the bound left
  cancel.cancel();
  stuck.reset();
  tails.gone();
  EXPECT_TRUE(job_ended);
  EXPECT_EQ(tails.ended, 1);
  EXPECT_EQ(tails.after_pool, 0);
}

TEST_F(FixedClockPool, ASerialExecutorStopsOnceItsQueueIsDoneOrAtItsBound) {
  core::CancelSource cancel;
  const core::CancelToken token = cancel.token();
  std::vector<int> order;  // written by the executor's one thread only
  auto serial = std::make_unique<core::SerialExecutor>("zv-test-serial");
  serial->post([&] {
    core::wait_on_clock(24h, {.cancel = &token});
    order.push_back(1);
  });
  serial->post([&] { order.push_back(2); });
  ASSERT_TRUE(zv_testing::until([] { return core::pending_clock_waits() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { return serial->stop(5s); });
  ASSERT_TRUE(zv_testing::until([] { return core::pending_clock_waits() == 2; }));
  clock_->advance(5s);
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(serial->post([&] { order.push_back(3); }));
  cancel.cancel();
  // The queue taken before the stop is still done; the destructor joins the thread after it.
  EXPECT_TRUE(serial->stop(zv_testing::kWaitLimit));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  serial.reset();
  EXPECT_TRUE(zv_testing::until([] { return zv_testing::threads_named("zv-test-serial") == 0; }));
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

// The store pool keeps its workers and starts no other, however many writes overlap: a job past
// them waits for one, and every job runs.
TEST(TaskPool, TheStorePoolKeepsItsWorkersAndStartsNoOther) {
  core::TaskPool& pool = core::store_pool();
  EXPECT_EQ(pool.thread_count(), core::kStoreWorkers);
  constexpr std::size_t kJobs = 4 * core::kStoreWorkers;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0, most = 0, ended = 0;
  bool open = false;
  for (std::size_t i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.post([&] {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      ++ended;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return running == core::kStoreWorkers; }));
  }
  EXPECT_EQ(pool.thread_count(), core::kStoreWorkers) << "a thread was started for the overlap";
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return ended == kJobs; }));
  EXPECT_EQ(most, core::kStoreWorkers);
  EXPECT_EQ(pool.thread_count(), core::kStoreWorkers);
}
