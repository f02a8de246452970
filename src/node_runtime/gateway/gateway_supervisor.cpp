#include "node_runtime/gateway/gateway_supervisor.hpp"

#include <limits>
#include <mutex>
#include <random>

#include "common/async/deadline.hpp"
#include "common/async/race.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/connection_state.hpp"
#include "node_runtime/gateway/gateway_connection.hpp"
#include "node_runtime/gateway/gateway_log.hpp"

namespace pelto::node_runtime {

namespace {

namespace async = pelto::async;

std::uint64_t jitter_ms(std::uint64_t base_ms) {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  const std::uint64_t upper = std::min<std::uint64_t>(base_ms, 1000);
  std::lock_guard lock(mutex);
  return std::uniform_int_distribution<std::uint64_t>(0, upper)(rng);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// Waits out the delay; false when shutdown came first.
async::Task<bool> wait_reconnect_delay(ContextPtr ctx, std::uint64_t delay_ms) {
  // Far beyond any real delay, and far from overflowing the clock.
  const auto capped = std::min<std::uint64_t>(delay_ms, 1ULL << 40);
  auto delay = async::sleep_for(std::chrono::milliseconds(capped));
  auto raced = async::race(std::move(delay), ctx->shutdown_signalled());
  auto result = co_await std::move(raced);
  co_return result.index() == 0;
}

}  // namespace

std::uint64_t backoff_base_ms(std::uint64_t base_ms, std::uint32_t attempt) {
  const std::uint64_t cap = saturating_mul(base_ms, 12);
  if (attempt >= 64) return cap;
  const std::uint64_t factor = std::uint64_t{1} << attempt;
  if (base_ms != 0 && factor > std::numeric_limits<std::uint64_t>::max() / base_ms) return cap;
  return std::min(base_ms * factor, cap);
}

std::uint64_t reconnect_delay_ms(std::uint64_t base_ms, std::uint32_t attempt) {
  return saturating_add(backoff_base_ms(base_ms, attempt), jitter_ms(base_ms));
}

async::Task<void> gateway_supervisor(ContextPtr ctx) {
  const std::uint64_t base = ctx->config.reconnect_delay_ms;
  std::uint32_t attempt = 0;

  while (!ctx->shutdown_requested()) {
    auto connecting = state_change_event(ctx, ConnectionState::Connecting, std::nullopt);
    co_await std::move(connecting);
    auto connection = gateway_connection_task(ctx);
    auto result = co_await std::move(connection);
    if (result) {
      gateway_logger()->info("Gateway connection closed normally");
      attempt = 0;
    } else {
      const auto text = result.error().display();
      gateway_logger()->error("Gateway connection error: {}", text);
      auto errored = state_change_event(ctx, ConnectionState::Error, text);
      co_await std::move(errored);
    }
    {
      auto slot = co_await ctx->writer->mutex.lock();
      ctx->writer->socket.reset();
    }
    if (ctx->shutdown_requested()) break;

    const std::uint32_t n = attempt;
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    const std::uint64_t delay = reconnect_delay_ms(base, n);

    auto reconnecting = state_change_event(ctx, ConnectionState::Reconnecting, std::nullopt);
    co_await std::move(reconnecting);
    ctx->emit("node-runtime:reconnect-needed", identity_payload(*ctx));
    gateway_logger()->info("Reconnecting to Gateway in {}ms (attempt {})", delay, attempt);

    auto delaying = wait_reconnect_delay(ctx, delay);
    if (!co_await std::move(delaying)) {
      gateway_logger()->info("Shutdown during reconnect delay");
      break;
    }
  }
  auto disconnected = state_change_event(ctx, ConnectionState::Disconnected, std::nullopt);
  co_await std::move(disconnected);
}

}  // namespace pelto::node_runtime
