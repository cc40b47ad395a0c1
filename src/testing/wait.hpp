#pragma once
// Bounded waits for the tests: a fault that never signals fails the test instead of hanging it.
// The bound is generous; a passing test never comes near it.
//
//   auto done = promise.get_future();
//   ASSERT_TRUE(zv_testing::ready_within(done));

#include <chrono>
#include <functional>
#include <future>

namespace zv_testing {

// Two minutes: a test on a machine loaded many times over (a build beside the suite, two cores)
// still passes, and a fault that never signals still ends.
inline constexpr std::chrono::seconds kWaitLimit{120};

// True once the future (or shared future) is ready; false when the limit passed first.
template <class Future>
bool ready_within(const Future& f, std::chrono::milliseconds limit = kWaitLimit) {
  return f.wait_for(limit) == std::future_status::ready;
}

// Asks done() until it holds, pausing a little longer each time (never past 10 ms); false when
// the limit passed first.
bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace zv_testing
