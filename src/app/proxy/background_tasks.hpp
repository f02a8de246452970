#pragma once
// Tasks started and not waited for (forwarded requests, page commands, events): their
// handles are kept until they finish so that an owner going away can wait for them.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/task.hpp"

namespace pelto::app::proxy {

class BackgroundTasks {
 public:
  explicit BackgroundTasks(pelto::async::Executor executor) : executor_(std::move(executor)) {}
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void start(pelto::async::Task<void> task, std::string label) {
    auto handle = pelto::async::spawn(executor_, std::move(task), std::move(label));
    std::lock_guard lock(mu_);
    std::erase_if(handles_, [](const pelto::async::TaskHandle& h) { return h.finished(); });
    handles_.push_back(std::move(handle));
  }
  // Waits up to `bound` for each task still running; true when all finished.
  bool wait_all(std::chrono::milliseconds bound) {
    std::vector<pelto::async::TaskHandle> handles;
    {
      std::lock_guard lock(mu_);
      handles = handles_;
    }
    bool all = true;
    for (auto& h : handles) all = h.wait_for(bound) && all;
    return all;
  }
  const pelto::async::Executor& executor() const { return executor_; }

 private:
  pelto::async::Executor executor_;
  std::mutex mu_;
  std::vector<pelto::async::TaskHandle> handles_;
};

}  // namespace pelto::app::proxy
