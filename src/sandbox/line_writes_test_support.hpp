#pragma once
// For tests that tell a contained line's changes by their change times.

#include <gtest/gtest.h>
#include <time.h>

#include "testing/wait.hpp"

namespace sandbox::testing {

// Until the clock change times are read from has passed now: what is written after this is told
// apart from what was written before (a change in the same tick has that tick's time).
inline void wait_for_the_next_change_time() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ASSERT_TRUE(zv_testing::until([&] {
    timespec coarse{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    return coarse.tv_sec > now.tv_sec || (coarse.tv_sec == now.tv_sec && coarse.tv_nsec > now.tv_nsec);
  }));
}

}  // namespace sandbox::testing
