// Work handed to the GTK loop runs on the loop's thread, also when handed over before the loop
// runs; on the loop's own thread it runs at once. Work waited for that no loop runs is a timeout.

#include "shell/desktop/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "shell/desktop/state.hpp"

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

// Exit codes: 0 as it should be, 1 answered although no loop ran, 2 another error than the
// window's timeout.
[[noreturn]] void wait_for_work_no_loop_runs() {
  auto r = shell::desktop::on_main_thread<int>([] { return 1; });
  if (r) std::_Exit(1);
  std::_Exit(r.error().is_timeout() && r.error().message == "窗口没有响应" ? 0 : 2);
}

// A window the program waits on while no loop answers (its 5 s pass) is the caller's timeout.
TEST(MainLoop, WorkWaitedForThatNoLoopRunsIsATimeout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(wait_for_work_no_loop_runs(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
