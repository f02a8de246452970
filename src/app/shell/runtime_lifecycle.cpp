#include "app/shell/runtime_lifecycle.hpp"

#include "node_runtime/lifecycle/disconnect.hpp"

namespace pelto::app {

pelto::async::Task<void> NodeRuntimeLifecycle::disconnect() {
  auto op = pelto::node_runtime::disconnect_runtime(runtime_);
  co_await std::move(op);
}

pelto::async::Task<void> NodeRuntimeLifecycle::release_window_read_leases(std::string) {
  co_return;
}

}  // namespace pelto::app
