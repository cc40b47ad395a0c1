// Work handed to the GTK loop runs on the loop's thread, also when handed over before the loop
// runs; on the loop's own thread it runs at once.

#include "shell/desktop/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// Exit codes: 0 as it should be, 1 run at once on the handing thread, 2 run on another thread
// than the loop's, 3 not run at once on the loop's own thread.
[[noreturn]] void hand_over_before_the_loop_runs() {
  std::atomic<bool> ran{false};
  std::atomic<bool> inner_at_once{false};
  std::thread::id ran_on;
  shell::desktop::post_main([&] {
    ran_on = std::this_thread::get_id();
    bool inner = false;
    shell::desktop::post_main([&] { inner = true; });
    inner_at_once = inner;
    ran = true;
  });
  if (ran) std::_Exit(1);
  std::thread loop([&] {
    while (!ran) g_main_context_iteration(nullptr, TRUE);
  });
  const auto loop_id = loop.get_id();
  loop.join();
  if (ran_on != loop_id) std::_Exit(2);
  std::_Exit(inner_at_once ? 0 : 3);
}

// In a process of its own: no loop holds the default context there yet (the suites' shared GTK
// loop holds it in this one for good).
TEST(MainLoop, WorkHandedOverBeforeTheLoopRunsWaitsForTheLoopsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hand_over_before_the_loop_runs(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
