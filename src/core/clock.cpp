/*
 * Supplies the program's time and randomness through two replaceable process-wide sources, falling
 * back to the operating system's when none is installed. Readers load an atomic pointer without
 * locking, while the setters take one shared mutex to change that pointer and its owner. The
 * random helpers all draw through Random::fill, so installing a seeded source makes their results
 * repeatable.
 */
#include "core/clock.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace core {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};

class OsRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
      // resumes at `done` until the span is full.
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();  // no entropy source: nothing safe to fall back to
      }
      done += static_cast<std::size_t>(n);
    }
  }
};

std::mutex g_clock_mu;
std::shared_ptr<Clock> g_clock;      // replaced clocks are kept alive here
std::shared_ptr<Random> g_random;
std::atomic<const Clock*> g_clock_ptr{nullptr};
std::atomic<Random*> g_random_ptr{nullptr};

}  // namespace

const Clock& clock() {
  static const SystemClock system;
  const Clock* c = g_clock_ptr.load(std::memory_order_acquire);
  return c ? *c : system;
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lock(g_clock_mu);
  // Null switches readers back to the system clock but leaves g_clock owning the last one, so
  // references already handed out stay valid.
  g_clock_ptr.store(c.get(), std::memory_order_release);
  if (c) g_clock = std::move(c);
}

Random& random() {
  static OsRandom os;
  Random* r = g_random_ptr.load(std::memory_order_acquire);
  return r ? *r : os;
}

void set_random(std::shared_ptr<Random> r) {
  std::lock_guard lock(g_clock_mu);
  g_random_ptr.store(r.get(), std::memory_order_release);
  if (r) g_random = std::move(r);
}

void FixedClock::advance(std::chrono::nanoseconds d) {
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  // Woken only after both times have moved, so a waiter that rereads the clock sees the new time.
  wake_clock_waits();
}

std::uint64_t Random::next_u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

std::uint64_t Random::uniform(std::uint64_t lo, std::uint64_t hi) {
  if (hi <= lo) return lo;
  const std::uint64_t span = hi - lo;
  // The full range would make n wrap to 0 and the modulo divide by zero.
  if (span == UINT64_MAX) return next_u64();
  const std::uint64_t n = span + 1;
  // Draws at or above the largest usable multiple of n are retried to avoid modulo bias: for 1 to
  // 6, n is 6 and the top four 64-bit values are rejected.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  std::uint64_t v;
  do v = next_u64();
  while (v >= limit);
  return lo + v % n;
}

// Keeps 53 bits, what a double holds exactly, so the result is at least 0 and below 1.
double Random::unit() { return static_cast<double>(next_u64() >> 11) * (1.0 / 9007199254740992.0); }

void SeededRandom::fill(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); i += 8) {
    // Each started block of 8 bytes advances the state once and drops unused bytes, so two 4-byte
    // fills differ from one 8-byte fill.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
  }
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  random().fill(std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()));
  return hex_lower(raw);
}

std::string uuid_v4() { return uuid_v4(random()); }

std::string uuid_v4(Random& rng) {
  std::uint8_t b[16];
  rng.fill(b);
  // Sets the version and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xf]);
  }
  return out;
}

}  // namespace core
