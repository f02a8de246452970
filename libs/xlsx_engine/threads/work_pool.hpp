#pragma once
// The engine's one pool of threads. Every fan-out (deflating a package's
// parts, reading sheet parts ahead, parsing formulas, transcoding chunks,
// inflating ahead) and every index thread runs on it, so the process holds a
// bounded number of threads whatever the number of sessions and sheets.
//
// A job starts at once or not at all: nothing waits in a queue, so a job can
// never wait for another one that is waiting for a thread. Optional work
// (helpers of a fan-out, indexes read ahead) takes a thread only while fewer
// than the pool's width are busy; work a caller waits for (the index of the
// sheet a command reads) may go past the width, up to the pool's limit.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/sync/owned_threads.hpp"

namespace xlsx_engine {

// The end of one job, joinable like a thread.
class JobHandle {
 public:
  bool joinable() const { return state_ != nullptr; }
  // Waits for the job's end; the handle is then empty.
  void join();

 private:
  friend class WorkPool;
  struct State {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

class WorkPool {
 public:
  WorkPool(std::size_t width, std::size_t limit);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  std::size_t width() const { return width_; }
  // How many threads one fan-out uses at most, its caller included: four, or
  // the width when that is less.
  std::size_t fan_out_width() const { return std::min<std::size_t>(width_, 4); }

  // Starts the job on a thread of the width, named `name` while it runs
  // (at most 15 bytes are kept); none when the width is busy.
  std::optional<JobHandle> try_start(std::function<void()> job, std::string name = {});
  // Starts the job now, past the width when it is busy; fails with the
  // system's reason when no thread can be had.
  std::expected<JobHandle, std::string> start(std::function<void()> job, std::string name = {});

  // Runs `work` on the calling thread and on up to `helpers` free threads at
  // once, and returns when every run of it has ended. `work` shares out the
  // items itself (an atomic counter), so fewer helpers only mean less
  // parallelism.
  void together(std::size_t helpers, const std::function<void()>& work);

 private:
  struct Job {
    std::function<void()> run;
    std::string name;
    std::shared_ptr<JobHandle::State> state;
  };
  std::expected<JobHandle, std::string> launch(std::function<void()> run, std::string name,
                                               bool past_width);
  void worker(Job first);
  void run_job(Job& job);

  const std::size_t width_;
  const std::size_t limit_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> handed_;  // never more than the idle threads
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;  // jobs handed or running, not yet ended
  bool stopping_ = false;
  // The pool's threads, joined as later ones start and when the pool goes (after the last has
  // let go of the pool's lock).
  pelto::sync::OwnedThreads threads_owned_;
};

// The process's pool, sized once from the core count: twice as many threads
// as cores, as an index or a read-ahead waits on its inflating helper, at
// least four and at most sixteen; never more than 64 in all.
WorkPool& engine_pool();

}  // namespace xlsx_engine
