#pragma once
// Time and chance come from here, so tests can fix them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady() const = 0;
};

// The process clock: the real one unless a test replaced it.
const Clock& clock();
// Replaces the process clock (tests only); nullptr restores the real one.
void set_clock(std::shared_ptr<Clock> c);

// A clock that stands still until moved. Moving it wakes the waits on core::clock() and
// returns once they have looked at the new time (core/wait.hpp).
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : now_(t.time_since_epoch().count()) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now_.load()));
  }
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
  }
  FixedClock(const FixedClock& o) : now_(o.now_.load()), steady_(o.steady_.load()) {}
  FixedClock& operator=(const FixedClock& o) {
    now_ = o.now_.load();
    steady_ = o.steady_.load();
    return *this;
  }
  void advance(std::chrono::nanoseconds d);

 private:
  // Read by the waiting threads while a test moves it.
  std::atomic<std::chrono::system_clock::rep> now_;
  std::atomic<std::chrono::steady_clock::rep> steady_{0};
};

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
  std::uint64_t next_u64();
  // Uniform integer in [lo, hi] (inclusive), without modulo bias.
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi);
  // Uniform double in [0, 1).
  double unit();
};

// The process source: the operating system's generator unless a test replaced it.
Random& random();
void set_random(std::shared_ptr<Random> r);

// A repeatable generator for tests (splitmix64).
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

// Random version-4 UUID, lower-case hyphenated (36 characters).
std::string uuid_v4();
// The same drawn from the given generator (a seeded one in tests).
std::string uuid_v4(Random& rng);
// Hex text of random bytes (2 characters per byte).
std::string random_hex(std::size_t bytes);

}  // namespace core
