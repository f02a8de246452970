#pragma once
// Window work runs on the main thread (see AppHandle); a runtime task hands it over and awaits
// its answer there without blocking its own thread.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/async/posted.hpp"
#include "node_runtime/app_handle.hpp"

namespace pelto::node_runtime {

// Runs `work` (which answers an AppResult) on the main thread and resumes with its answer;
// the error instead when the main thread takes no more work or drops it unrun.
template <class F>
pelto::async::Task<std::invoke_result_t<F&>> on_main(std::shared_ptr<AppHandle> app, F work) {
  using R = std::invoke_result_t<F&>;
  std::string refused = "the main thread dropped the work unrun";
  auto post = [&app, &refused](std::function<void()> task) {
    auto queued = app->run_on_main(std::move(task));
    if (!queued) refused = queued.error();
    return queued.has_value();
  };
  auto run = pelto::async::run_posted(post, std::move(work));
  auto answer = co_await std::move(run);
  if (!answer) co_return R(std::unexpect, std::move(refused));
  co_return std::move(*answer);
}

}  // namespace pelto::node_runtime
