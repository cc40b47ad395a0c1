#include "core/wait.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "core/clock.hpp"

namespace core {

namespace {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t wakes = 0;
  std::uint64_t looked_at = 0;  // the clock move this waiter has seen and gone back to sleep after
  std::thread::id thread = std::this_thread::get_id();

  void wake() {
    std::lock_guard lock(mu);
    ++wakes;
    cv.notify_all();
  }
};

// The waits of the process, so that a clock move reaches them all.
struct Registry {
  std::mutex mu;
  std::condition_variable looked;
  std::vector<Waiter*> waiters;
};
Registry& registry() {
  static Registry r;
  return r;
}
std::atomic<std::uint64_t> g_clock_moves{0};

// A move waits this long at most for the waits to look: one stuck in its condition must not
// hang the mover.
constexpr std::chrono::seconds kLookLimit{2};
// A real-time sleep is cut into pieces no longer than this, so any length is safe to pass on.
constexpr std::chrono::hours kLongestSleep{1};

void remove_from(std::vector<Waiter*>& list, Waiter* w) { std::erase(list, w); }

}  // namespace

struct WaitSignal::Waiters {
  std::mutex mu;
  std::vector<Waiter*> list;
};

WaitSignal::WaitSignal() : w_(std::make_unique<Waiters>()) {}
WaitSignal::~WaitSignal() = default;

void WaitSignal::notify() const {
  std::lock_guard lock(w_->mu);
  for (Waiter* w : w_->list) w->wake();
}

void wake_clock_waits() {
  auto& r = registry();
  const std::uint64_t move = g_clock_moves.fetch_add(1) + 1;
  std::unique_lock lock(r.mu);
  for (Waiter* w : r.waiters) w->wake();
  const auto self = std::this_thread::get_id();
  r.looked.wait_for(lock, kLookLimit, [&] {
    return std::ranges::all_of(r.waiters, [&](const Waiter* w) { return w->thread == self || w->looked_at >= move; });
  });
}

std::size_t pending_clock_waits() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.waiters.size();
}

WaitEnd wait_on_clock(std::chrono::nanoseconds length, const WaitFor& what) {
  using namespace std::chrono;
  const auto start = clock().steady();
  const auto room = steady_clock::time_point::max() - start;
  const auto until = start + (length > room ? duration_cast<steady_clock::duration>(room)
                                            : duration_cast<steady_clock::duration>(std::max(length, nanoseconds(0))));
  Waiter self;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.waiters.push_back(&self);
  }
  if (what.signal) {
    std::lock_guard lock(what.signal->w_->mu);
    what.signal->w_->list.push_back(&self);
  }
  std::uint64_t cancel_id = 0;
  if (what.cancel) cancel_id = what.cancel->on_cancel([&self] { self.wake(); });
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (what.stop.stop_possible()) on_stop.emplace(what.stop, std::function<void()>([&self] { self.wake(); }));
  // Told only once the wait is counted and reachable, so a clock moved from here on finds it.
  if (what.started) what.started();

  auto stopped = [&] { return (what.cancel && what.cancel->cancelled()) || what.stop.stop_requested(); };
  WaitEnd end;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(self.mu);
      seen = self.wakes;
    }
    const std::uint64_t move = g_clock_moves.load();
    if (stopped()) {
      end = WaitEnd::Cancelled;
      break;
    }
    if (what.ready && what.ready()) {
      end = WaitEnd::Ready;
      break;
    }
    const auto now = clock().steady();
    if (now >= until) {
      end = WaitEnd::TimedOut;
      break;
    }
    {
      std::lock_guard lock(r.mu);
      self.looked_at = move;
    }
    r.looked.notify_all();
    std::unique_lock lock(self.mu);
    // Real time, though the clock may be a test's: its moves wake this sleep.
    if (self.wakes == seen)
      self.cv.wait_for(lock, std::min<steady_clock::duration>(until - now, kLongestSleep));
  }

  on_stop.reset();
  if (what.cancel) what.cancel->remove_callback(cancel_id);
  if (what.signal) {
    std::lock_guard lock(what.signal->w_->mu);
    remove_from(what.signal->w_->list, &self);
  }
  {
    std::lock_guard lock(r.mu);
    remove_from(r.waiters, &self);
  }
  r.looked.notify_all();
  return end;
}

}  // namespace core
