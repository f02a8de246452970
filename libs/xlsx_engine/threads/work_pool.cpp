#include "xlsx_engine/threads/work_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace xlsx_engine {

namespace {

constexpr const char* kIdleName = "xlsx-pool";

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

void JobHandle::join() {
  if (!state_) return;
  std::unique_lock lock(state_->lock);
  state_->ended.wait(lock, [&] { return state_->done; });
  lock.unlock();
  state_.reset();
}

WorkPool::WorkPool(std::size_t width, std::size_t limit)
    : width_(std::max<std::size_t>(width, 1)), limit_(std::max(limit, width_)) {}

WorkPool::~WorkPool() {
  std::unique_lock lock(lock_);
  stopping_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return threads_ == 0; });
}

std::optional<JobHandle> WorkPool::try_start(std::function<void()> job, std::string name) {
  auto started = launch(std::move(job), std::move(name), false);
  if (!started) return std::nullopt;
  return std::move(*started);
}

std::expected<JobHandle, std::string> WorkPool::start(std::function<void()> job, std::string name) {
  return launch(std::move(job), std::move(name), true);
}

std::expected<JobHandle, std::string> WorkPool::launch(std::function<void()> run, std::string name,
                                                       bool past_width) {
  Job job{std::move(run), std::move(name), std::make_shared<JobHandle::State>()};
  JobHandle handle;
  handle.state_ = job.state;
  std::unique_lock lock(lock_);
  if (running_ >= width_ && !past_width) return std::unexpected(std::string("busy"));
  // At the limit, a thread whose job has just ended is waited for: it is
  // about to be idle, or to end.
  changed_.wait(lock, [&] {
    return idle_ > handed_.size() || threads_ < limit_ ||
           threads_ + handed_.size() == running_ + idle_;
  });
  if (idle_ > handed_.size()) {
    handed_.push_back(std::move(job));
    ++running_;
    changed_.notify_all();
    return handle;
  }
  if (threads_ >= limit_) {
    return std::unexpected(std::string("the engine's thread limit is reached"));
  }
  ++threads_;
  ++running_;
  // The worker names itself by its job, so the thread is started without a name of its own.
  auto started = threads_owned_.start(
      [this, first = std::move(job)](std::stop_token) mutable { worker(std::move(first)); });
  if (!started) {
    --threads_;
    --running_;
    return std::unexpected(std::move(started.error()));
  }
  return handle;
}

void WorkPool::run_job(Job& job) {
  if (!job.name.empty()) name_this_thread(job.name);
  try {
    job.run();
  } catch (...) {
    // A job reports its own faults; one that escapes must not end the process.
  }
  job.run = nullptr;
  if (!job.name.empty()) name_this_thread(kIdleName);
  {
    // Counted free before its end is told, so a caller that joined it finds
    // the width free again.
    std::lock_guard lock(lock_);
    --running_;
  }
  {
    std::lock_guard lock(job.state->lock);
    job.state->done = true;
  }
  job.state->ended.notify_all();
}

void WorkPool::worker(Job first) {
  name_this_thread(kIdleName);
  run_job(first);
  std::unique_lock lock(lock_);
  // Threads past the width were started for one job and end with it.
  while (!stopping_ && threads_ <= width_) {
    ++idle_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || !handed_.empty(); });
    --idle_;
    if (handed_.empty()) break;
    Job job = std::move(handed_.front());
    handed_.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
  }
  --threads_;
  // Notified under the lock: the pool is not destroyed before this thread lets go of it.
  changed_.notify_all();
}

void WorkPool::together(std::size_t helpers, const std::function<void()>& work) {
  std::vector<JobHandle> started;
  started.reserve(helpers);
  for (std::size_t h = 0; h < helpers; ++h) {
    auto handle = try_start([&work] { work(); });
    if (!handle) break;
    started.push_back(std::move(*handle));
  }
  work();
  for (auto& handle : started) handle.join();
}

WorkPool& engine_pool() {
  // Never destroyed: index threads may still be ending when the process exits.
  static WorkPool* const pool =
      new WorkPool(std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 4, 16), 64);
  return *pool;
}

}  // namespace xlsx_engine
