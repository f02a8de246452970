#pragma once
// Shared by the tests of approvals: an approval set-up over the recording application,
// and a way to start a task and look at it while it waits for the user.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/async/runtime.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "platform/desktop/live_desktop.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"

namespace pelto::node_runtime::approvals::testing {

struct ApprovalRig {
  explicit ApprovalRig(std::filesystem::path security_dir,
                       ApprovalConfig config = default_approval_config())
      : context(std::make_shared<ExecApprovalContext>(security_dir / kExecApprovalsFile,
                                                      std::move(config), broker)) {}

  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  // The main thread, where the approval window is built; a test that steps the main-thread
  // queue by hand pauses it first.
  std::optional<RecordingMainLoop> main_loop{std::in_place, app};
  void pause_main() { main_loop.reset(); }
  // The process's own workspace: a window that a runtime task lets go of last never ends it.
  std::shared_ptr<desktop::Workspace> workspace = desktop::shared_workspace();
  std::shared_ptr<ApprovalWindow> window = std::make_shared<ApprovalWindow>(
      app, workspace, ApprovalWindowOptions{std::chrono::milliseconds(0)});
  std::shared_ptr<pelto::test::ManualClock> clock = std::make_shared<pelto::test::ManualClock>();
  std::shared_ptr<ApprovalBroker> broker = ApprovalBroker::create(window, clock);
  std::shared_ptr<ExecApprovalContext> context;

  // The request the window shows once one is up and its page has been told (waits a little
  // for it).
  std::optional<ApprovalRequest> wait_pending(std::string_view not_id = {}) const {
    std::optional<ApprovalRequest> shown;
    pelto::test::eventually([&] {
      shown = window->pending();
      return shown && shown->request_id != not_id && told(shown->request_id);
    });
    if (shown && shown->request_id == not_id) shown.reset();
    return shown;
  }
  void answer(const std::string& id, bool approved, bool remember = false, bool session = false) {
    deliver_approval_response(*window, {context}, nullptr,
                              ApprovalResponse{id, approved, remember, session});
  }
  bool told(const std::string& request_id) const {
    for (const auto& e : app->emitted()) {
      if (e.event == kApprovalRequestEvent && e.payload.value("requestId", "") == request_id)
        return true;
    }
    return false;
  }
  int requests_shown() const {
    int n = 0;
    for (const auto& e : app->emitted()) n += e.event == kApprovalRequestEvent;
    return n;
  }
};

template <class T>
struct Started {
  std::future<T> result;
  pelto::async::TaskHandle handle;
};

// Runs the task on the runtime; its exception (a cancellation) ends up in the future.
template <class T>
Started<T> start(pelto::async::Runtime& rt, pelto::async::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto wrapper = [](pelto::async::Task<T> t,
                    std::shared_ptr<std::promise<T>> p) -> pelto::async::Task<void> {
    try {
      p->set_value(co_await std::move(t));
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  auto handle = pelto::async::spawn(rt.executor(), wrapper(std::move(task), promise), "test");
  return {std::move(future), std::move(handle)};
}

using pelto::test::eventually;

}  // namespace pelto::node_runtime::approvals::testing
