#include "common/async/blocking.hpp"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace pelto::async {

namespace detail {

namespace {
std::size_t pool_size() {
  std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(2 * hw, 4, 64);
}
}  // namespace

Executor blocking_executor() {
  // Never destroyed: a blocking call still running at exit must not hold up process exit.
  static auto* pool = new asio::thread_pool(pool_size());
  return pool->get_executor();
}

void close_gate(const std::shared_ptr<GateState>& state) {
  std::vector<std::shared_ptr<ParkedBase>> parked;
  {
    std::lock_guard lock(state->mutex);
    state->open = false;
    parked.swap(state->parked);
  }
  for (auto& p : parked) p->abandon();
}

asio::execution_context::id CompletionGate::id;

CompletionGate::CompletionGate(asio::execution_context& context)
    : asio::execution_context::service(context) {}

std::shared_ptr<GateState> gate_of(const Executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  return asio::use_service<CompletionGate>(context).state();
}

}  // namespace detail

std::size_t blocking_pool_size() { return detail::pool_size(); }

}  // namespace pelto::async
