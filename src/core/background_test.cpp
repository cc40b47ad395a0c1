#include "core/background.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/wait.hpp"

TEST(BackgroundThreads, StopAsksAndJoinsTheNewestFirst) {
  std::mutex mu;
  std::vector<std::string> ended;
  for (std::string name : {"zv-first", "zv-second", "zv-third"}) {
    ASSERT_TRUE(core::start_background_thread(name, [&, name](std::stop_token stop) {
      // Each waits the longest a background loop does, so only the stop ends it.
      core::wait_on_clock(std::chrono::hours(24), {.stop = stop});
      std::lock_guard lock(mu);
      ended.push_back(name);
    }));
  }
  EXPECT_EQ(core::background_thread_names(), (std::vector<std::string>{"zv-first", "zv-second", "zv-third"}));
  core::stop_background_threads();
  // Joined in turn, so each had ended before the next was asked.
  EXPECT_EQ(ended, (std::vector<std::string>{"zv-third", "zv-second", "zv-first"}));
  EXPECT_TRUE(core::background_thread_names().empty());
}
