#include "core/store_writes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/scoped_install.hpp"
#include "testing/wait.hpp"

namespace {

using namespace std::chrono_literals;

// A store's jobs run one at a time in the order posted, and an await returns once all of them
// ran; another store's jobs do not queue behind them (its job runs while the first store's is held).
TEST(StoreWrites, AStoresJobsRunInOrderAndOtherStoresDoNotWaitForThem) {
  std::mutex mu;
  std::condition_variable cv;
  bool other_ran = false;
  std::vector<int> ran;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 40; ++i) {
    core::post_store_write("store-a", [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (i == 0) {
        std::unique_lock lock(mu);
        // A bound for a broken run only: the other store's job lets this one go.
        cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return other_ran; });
      }
      {
        std::lock_guard lock(mu);
        ran.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  core::post_store_write("store-b", [&] {
    std::lock_guard lock(mu);
    other_ran = true;
    cv.notify_all();
  });
  core::await_store_writes("store-a");
  std::lock_guard lock(mu);
  EXPECT_TRUE(other_ran) << "the other store waited behind the first";
  ASSERT_EQ(ran.size(), 40u) << "the await returned before every job ran";
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_FALSE(overlapped);
}

// Waiting is told (a job posted behind one under way, an await that finds jobs), an await with
// nothing pending returns untold, and a job that awaits its own store or posts to it does not wait
// for itself: what it posts runs after it.
TEST(StoreWrites, WaitsAreToldAndAJobNeverWaitsForItself) {
  std::mutex mu;
  std::vector<std::string> told;
  std::optional<zv_testing::ScopedInstall<core::StoreWritesEnv>> waits;
  waits.emplace(core::store_writes_env, core::install_store_writes_env, core::StoreWritesEnv{.on_wait = [&](const std::string& key) {
    std::lock_guard lock(mu);
    told.push_back(key);
  }});
  core::await_store_writes("store-idle");

  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::vector<std::string> steps;
  core::post_store_write("store-c", [&, gate] {
    gate.wait();
    core::await_store_writes("store-c");
    core::post_store_write("store-c", [&] {
      std::lock_guard lock(mu);
      steps.push_back("posted from the job");
    });
    std::lock_guard lock(mu);
    steps.push_back("job");
  });
  core::post_store_write("store-c", [&] {
    std::lock_guard lock(mu);
    steps.push_back("behind");
  });
  auto waiter = std::async(std::launch::async, [] { core::await_store_writes("store-c"); });
  // The first job holds until the waiter has said it waits.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (told.size() >= 2) break;
    }
    std::this_thread::yield();
  }
  go.set_value();
  ASSERT_EQ(waiter.wait_for(zv_testing::kWaitLimit), std::future_status::ready) << "the job waited for itself";
  // The first job (its own await and post among it) ended before the waiter returned; what this
  // thread's await below finds still queued is its own wait, not the job's, so it is not counted.
  waits.reset();
  core::await_store_writes("store-c");
  std::lock_guard lock(mu);
  EXPECT_EQ(told, (std::vector<std::string>{"store-c", "store-c"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"job", "behind", "posted from the job"}));
}

}  // namespace
