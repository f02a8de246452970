#pragma once
// The one monotonic clock and sleeper that synchronous waits read: the system's by default,
// or, on one thread, a clock a test installs. A test clock's sleep moves its time forward at
// once, so a five-second wait runs in microseconds and lands exactly where it should.

#include <atomic>
#include <chrono>

namespace pelto::clock {

using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since an arbitrary fixed point (the system's boot for the real clock).
  virtual Nanos now() = 0;
  virtual void sleep_for(Nanos d) = 0;
};

// CLOCK_MONOTONIC and a real sleep.
Clock& system_clock();
// This thread's installed clock, else the system's.
Clock& current();

inline Nanos now() { return current().now(); }
inline void sleep_for(Nanos d) { current().sleep_for(d); }

// Installs `clock` for this thread until the guard ends.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// A clock that moves only by sleeps and advance(); safe to share between threads. It starts
// where the system's clock stands, so a deadline taken from the real clock by mistake is still
// ahead of it rather than long past on a machine booted minutes ago.
class TestClock final : public Clock {
 public:
  TestClock() : TestClock(system_clock().now()) {}
  explicit TestClock(Nanos start) : now_(start.count()) {}
  Nanos now() override { return Nanos(now_.load()); }
  void sleep_for(Nanos d) override {
    if (d > Nanos::zero()) now_.fetch_add(d.count());
    sleeps_.fetch_add(1);
  }
  void advance(Nanos d) { now_.fetch_add(d.count()); }
  int sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<Nanos::rep> now_;
  std::atomic<int> sleeps_{0};
};

}  // namespace pelto::clock
