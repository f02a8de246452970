#include "common/async/deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelto::async {

Task<void> detail::timer_wait(Clock::time_point at) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, at);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

Task<void> sleep_for(Clock::duration d) { return detail::timer_wait(Clock::now() + d); }

}  // namespace pelto::async
