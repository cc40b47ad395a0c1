#include "testing/wait.hpp"

#include <algorithm>
#include <thread>

namespace zv_testing {

bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Asked at once, then again after pauses that grow to 10 ms: a waiting test leaves the processor
  // to what it waits for (on two cores a spinning wait would take one of them).
  auto pause = std::chrono::microseconds(50);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zv_testing
