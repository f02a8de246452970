#include "common/sync/owned_threads.hpp"

#include <cstring>
#include <utility>

namespace pelto::sync {

namespace {

struct Start {
  std::function<void(std::stop_token)> body;
  std::shared_ptr<OwnedThreads::Handle> handle;
};

}  // namespace

bool OwnedThreads::Handle::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool OwnedThreads::Handle::is_current() const {
  std::lock_guard lock(mu_);
  return id_ == std::this_thread::get_id();
}

void OwnedThreads::Handle::request_stop() { stop_.request_stop(); }

void OwnedThreads::Handle::wait() const {
  std::unique_lock lock(mu_);
  if (id_ == std::this_thread::get_id()) return;
  ended_.wait(lock, [&] { return finished_; });
}

std::expected<std::shared_ptr<OwnedThreads::Handle>, std::string> OwnedThreads::start(
    std::function<void(std::stop_token)> body, ThreadSpec spec) {
  std::list<Entry> ended;
  std::unique_lock lock(mu_);
  if (stopped_) return std::unexpected(std::string("the thread's owner has stopped"));
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->handle->finished()) ended.splice(ended.end(), threads_, it);
    it = next;
  }
  auto handle = std::make_shared<Handle>();
  auto start = std::make_unique<Start>(Start{std::move(body), handle});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (spec.stack_bytes > 0) pthread_attr_setstacksize(&attr, spec.stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Start> s(static_cast<Start*>(arg));
        {
          std::lock_guard lock(s->handle->mu_);
          s->handle->id_ = std::this_thread::get_id();
        }
        s->body(s->handle->stop_.get_token());
        s->body = nullptr;  // its captures go before the thread is seen to end
        {
          std::lock_guard lock(s->handle->mu_);
          s->handle->finished_ = true;
        }
        s->handle->ended_.notify_all();
        return nullptr;
      },
      start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  start.release();  // the thread owns it now
  if (!spec.name.empty()) pthread_setname_np(thread, spec.name.substr(0, 15).c_str());
  threads_.push_back(Entry{thread, handle});
  lock.unlock();
  join_all(ended);  // threads already seen to end
  return handle;
}

void OwnedThreads::stop_and_join() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all.swap(threads_);
  }
  for (auto& e : all) e.handle->request_stop();
  join_all(all);
}

std::size_t OwnedThreads::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : threads_) n += e.handle->finished() ? 0 : 1;
  return n;
}

void OwnedThreads::join_all(std::list<Entry>& entries) {
  for (auto& e : entries) pthread_join(e.thread, nullptr);
  entries.clear();
}

}  // namespace pelto::sync
