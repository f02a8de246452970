#include "common/clock/async_clock.hpp"

#include "common/async/deadline.hpp"

namespace pelto::clock {

namespace {

class SystemAsyncClock final : public AsyncClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t epoch_ms() const override {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  pelto::async::Task<void> sleep_for(Duration d) override { return pelto::async::sleep_for(d); }
  pelto::async::Task<void> sleep_until(TimePoint at) override {
    return pelto::async::detail::timer_wait(at);
  }
};

}  // namespace

std::shared_ptr<AsyncClock> system_async_clock() {
  static const std::shared_ptr<AsyncClock> clock = std::make_shared<SystemAsyncClock>();
  return clock;
}

}  // namespace pelto::clock
