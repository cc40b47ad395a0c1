/*
 * Draws turn generations from one atomic counter, starting at 1.
 */
#include "agent/turn_key.hpp"

#include <atomic>

namespace agent {

std::uint64_t next_turn_generation() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace agent
