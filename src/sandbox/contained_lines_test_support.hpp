#pragma once
// For tests, the sandbox's and the approval gate's, that stand in for contained lines: a line's
// run (ContainedLineRun, line_writes.hpp), the repositories lines made (made_repos.hpp), and the
// change times that tell a line's changes.

#include <gtest/gtest.h>
#include <time.h>

#include "sandbox/line_writes.hpp"
#include "sandbox/made_repos.hpp"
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
