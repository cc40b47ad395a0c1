/*
 * Pairs callers that stamp the end of a call with one loop that sleeps until the newest stamp is
 * idle_ old, releases, and then clears the stamp.
 */
#include "ocr/idle_release.hpp"

#include "core/clock.hpp"

namespace ocr {

void IdleRelease::note_use() {
  {
    std::lock_guard lock(mu_);
    last_use_ = core::clock().steady();
  }
  signal_.notify();
}

void IdleRelease::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<TimePoint> last;
    {
      std::lock_guard lock(mu_);
      last = last_use_;
    }
    auto changed = [this, last] {
      std::lock_guard lock(mu_);
      return last_use_ != last;
    };
    if (!last) {  // nothing held: until a call
      (void)core::wait_on_clock(std::chrono::hours(1), {.ready = changed, .signal = &signal_, .stop = stop});
      continue;
    }
    const auto now = core::clock().steady();
    if (now < *last + idle_) {  // a call within the idle time waits again from its own end
      (void)core::wait_on_clock(*last + idle_ - now, {.ready = changed, .signal = &signal_, .stop = stop});
      continue;
    }
    // Called without mu_, since the check handed over locks it itself.
    release_([&changed] { return !changed(); });
    std::lock_guard lock(mu_);
    // A call noted during the release has a newer stamp, which stays and earns its own release.
    if (last_use_ == last) last_use_.reset();
  }
}

}  // namespace ocr
