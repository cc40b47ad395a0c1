#pragma once
// Exchanges two entries (a folder and a link) over and over on a thread of its own, as a
// background program racing the code under test would, until stopped or destroyed.
//
//   zv_testing::EntrySwapper swapper(root / "sub", root / "link-to-elsewhere");
//   ... calls on root / "sub" / … …
//   EXPECT_GT(swapper.stop(), 0u);

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace zv_testing {

class EntrySwapper {
 public:
  EntrySwapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] {
          while (!stop_.load()) {
            ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
            swaps_.fetch_add(1);
            // Back to back, the exchanges can fall into step with a reader's lookups so that it
            // always meets the same side; an uneven pause lets it meet both.
            std::this_thread::sleep_for(std::chrono::microseconds(swaps_.load() % 7 * 15));
          }
        }) {}
  ~EntrySwapper() { stop(); }
  // Stops and waits for the thread; the number of exchanges made.
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_.load();
  }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

}  // namespace zv_testing
