#include "common/async/blocking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <string_view>
#include <thread>

namespace pelto::async {

namespace {

constexpr std::size_t kKinds = 4;

std::size_t pool_size() {
  std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(2 * hw, 4, 64);
}

// Walks may take half the threads and general work all but a quarter, so audit writes and
// spawns always find room beside a burst of either.
BlockingLimits limits_for(BlockingKind kind, std::size_t threads) {
  const std::size_t quarter = std::max<std::size_t>(1, threads / 4);
  switch (kind) {
    case BlockingKind::FileWalk:
      return {std::max<std::size_t>(1, threads / 2), 64};
    case BlockingKind::AuditWrite:
      return {quarter, 1024};
    case BlockingKind::ProcessSpawn:
      return {quarter, 64};
    case BlockingKind::General:
      break;
  }
  return {std::max<std::size_t>(1, threads - quarter), 4096};
}

// In the order of BlockingKind's members.
constexpr std::array<std::string_view, kKinds> kKindNames = {"general", "file-walk", "audit-write",
                                                             "process-spawn"};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) {
    for (std::size_t i = 0; i < kKinds; ++i) {
      kinds_[i].limits = limits_for(static_cast<BlockingKind>(i), threads);
    }
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  BlockingLimits limits(BlockingKind kind) const { return kind_of(kind).limits; }

  std::size_t queued(BlockingKind kind) {
    std::lock_guard lock(mutex_);
    return kind_of(kind).queue.size();
  }

  bool submit(BlockingKind kind, std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      auto& k = kind_of(kind);
      if (k.queue.size() >= k.limits.queue) return false;
      k.queue.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

 private:
  struct Kind {
    BlockingLimits limits{};
    std::deque<std::function<void()>> queue;
    std::size_t running = 0;
  };

  Kind& kind_of(BlockingKind kind) { return kinds_[static_cast<std::size_t>(kind)]; }
  const Kind& kind_of(BlockingKind kind) const { return kinds_[static_cast<std::size_t>(kind)]; }

  // The first kind after the one served last that has a call waiting and a thread left in
  // its share, so the kinds take turns.
  Kind* next_runnable() {
    for (std::size_t i = 1; i <= kKinds; ++i) {
      const std::size_t at = (last_ + i) % kKinds;
      Kind& k = kinds_[at];
      if (!k.queue.empty() && k.running < k.limits.share) {
        last_ = at;
        return &k;
      }
    }
    return nullptr;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Kind* kind = nullptr;
      wake_.wait(lock, [&] { return (kind = next_runnable()) != nullptr; });
      std::function<void()> job = std::move(kind->queue.front());
      kind->queue.pop_front();
      ++kind->running;
      lock.unlock();
      job();
      job = nullptr;  // the call's captures go before the lock is taken again
      lock.lock();
      --kind->running;
      // A call of this kind may have waited only for the share this one held.
      if (!kind->queue.empty()) wake_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<Kind, kKinds> kinds_;
  std::size_t last_ = 0;
  std::vector<std::thread> workers_;
};

BlockingPool& pool() {
  // Never destroyed: a blocking call still running at exit must not hold up process exit.
  static auto* p = new BlockingPool(pool_size());
  return *p;
}

}  // namespace

BlockingQueueFull::BlockingQueueFull(BlockingKind kind)
    : std::runtime_error(fmt::format("the blocking pool's {} queue is full ({} calls waiting)",
                                     kKindNames[static_cast<std::size_t>(kind)],
                                     blocking_limits(kind).queue)),
      kind_(kind) {}

BlockingLimits blocking_limits(BlockingKind kind) { return pool().limits(kind); }

std::size_t blocking_queued(BlockingKind kind) { return pool().queued(kind); }

namespace detail {

bool submit_blocking(BlockingKind kind, std::function<void()> job) {
  return pool().submit(kind, std::move(job));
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

std::size_t blocking_pool_size() { return pool_size(); }

}  // namespace pelto::async
