#include "common/clock/clock.hpp"

#include <time.h>

#include <thread>

namespace pelto::clock {

namespace {

class SystemClock final : public Clock {
 public:
  Nanos now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
  }
  void sleep_for(Nanos d) override { std::this_thread::sleep_for(d); }
};

thread_local Clock* t_clock = nullptr;

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Clock& current() { return t_clock ? *t_clock : system_clock(); }

ScopedClock::ScopedClock(Clock& clock) : previous_(t_clock) { t_clock = &clock; }
ScopedClock::~ScopedClock() { t_clock = previous_; }

}  // namespace pelto::clock
