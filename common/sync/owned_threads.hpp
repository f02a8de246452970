#pragma once
// Threads with an owner that joins them. The owner starts each one here; when it goes it asks
// them to stop and joins them, so no thread outlives what owns it and none is left detached.
// Threads that have ended are joined as new ones start, so the set holds only live ones.

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace pelto::sync {

struct ThreadSpec {
  std::string name;             // at most 15 bytes are kept
  std::size_t stack_bytes = 0;  // 0: the system's default
};

class OwnedThreads {
 public:
  // What a thread's starter may ask of it; the owner still joins it.
  class Handle {
   public:
    bool finished() const;
    // True on the thread itself.
    bool is_current() const;
    void request_stop();
    // Until its body has returned; at once on the thread itself.
    void wait() const;

   private:
    friend class OwnedThreads;
    mutable std::mutex mu_;
    mutable std::condition_variable ended_;
    bool finished_ = false;
    std::thread::id id_;
    std::stop_source stop_;
  };

  OwnedThreads() = default;
  // Must not run on one of its own threads, which it could not join.
  ~OwnedThreads() { stop_and_join(); }
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs `body` on a thread of its own, handing it the token that asks it to stop; the
  // system's reason when no thread could be started, or once the owner has stopped.
  std::expected<std::shared_ptr<Handle>, std::string> start(
      std::function<void(std::stop_token)> body, ThreadSpec spec = {});

  // Asks every thread to stop and joins them all; later starts are refused.
  void stop_and_join();

  // Threads started and not yet ended.
  std::size_t running() const;

 private:
  struct Entry {
    pthread_t thread;
    std::shared_ptr<Handle> handle;
  };
  static void join_all(std::list<Entry>& entries);

  mutable std::mutex mu_;
  std::list<Entry> threads_;
  bool stopped_ = false;
};

}  // namespace pelto::sync
