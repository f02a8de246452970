#include "common/async/cancellation_token.hpp"

#include <algorithm>

#include "common/async/detail/token_state.hpp"

namespace pelto::async {

namespace detail {

namespace {

void token_start(const std::shared_ptr<TokenState>& state, const WaiterPtr<std::monostate>& w) {
  std::unique_lock lock(state->mutex);
  if (w->done) return;
  if (w->cancel_requested.load()) {
    w->done = true;
    lock.unlock();
    w->finish(asio::error::operation_aborted, {});
  } else if (state->cancelled) {
    w->done = true;
    lock.unlock();
    w->finish({}, {});
  } else {
    state->waiters.push_back(w);
  }
}

}  // namespace

void token_cancel(const std::shared_ptr<TokenState>& state) {
  std::vector<WaiterPtr<std::monostate>> ready;
  std::vector<std::weak_ptr<TokenState>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    state->cancelled = true;
    ready.assign(state->waiters.begin(), state->waiters.end());
    state->waiters.clear();
    for (auto& w : ready) w->done = true;
    children.swap(state->children);
    callbacks.swap(state->callbacks);
  }
  state->cv.notify_all();
  for (auto& w : ready) w->finish({}, {});
  for (auto& [id, fn] : callbacks) fn();
  for (auto& c : children) {
    if (auto child = c.lock()) token_cancel(child);
  }
}

Task<void> token_wait(std::shared_ptr<TokenState> state) {
  std::weak_ptr<TokenState> weak = state;
  auto wait = async_wait<std::monostate>(
      [state](const WaiterPtr<std::monostate>& w) { token_start(state, w); },
      [weak](const WaiterPtr<std::monostate>& w) { withdraw_waiter(weak, w, std::monostate{}); });
  co_await std::move(wait);
}

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() { detail::token_cancel(state_); }

Task<void> CancellationToken::cancelled() const { return detail::token_wait(state_); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancelCallback CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      const auto id = ++state_->next_callback;
      state_->callbacks.emplace_back(id, std::move(fn));
      return CancelCallback(state_, id);
    }
  }
  fn();
  return {};
}

void CancelCallback::withdraw() {
  auto state = state_.lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  std::erase_if(state->callbacks, [&](const auto& entry) { return entry.first == id_; });
}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    withdraw();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::TokenState>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      auto& kids = state_->children;
      if (kids.size() >= state_->prune_at) {
        std::erase_if(kids, [](const auto& k) { return k.expired(); });
        state_->prune_at = std::max<std::size_t>(16, kids.size() * 2);
      }
      kids.push_back(child);
      return CancellationToken(child);
    }
  }
  child->cancelled = true;
  return CancellationToken(child);
}

}  // namespace pelto::async
