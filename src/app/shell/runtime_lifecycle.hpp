#pragma once
// What the shell needs of the node runtime when windows end and the application quits.

#include <memory>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::app {

class RuntimeLifecycle {
 public:
  virtual ~RuntimeLifecycle() = default;
  // Returns the runtime to idle: every connection stopped, the principal forgotten.
  virtual pelto::async::Task<void> disconnect() = 0;
  // Drops the workspace read leases a window registered.
  virtual pelto::async::Task<void> release_window_read_leases(std::string label) = 0;
};

// The node runtime's own lifecycle: disconnecting stops every avatar connection and forgets
// the principal, the primary avatar and the canvas avatar. The runtime keeps no read leases
// per window yet, so there is nothing to release for a window.
class NodeRuntimeLifecycle final : public RuntimeLifecycle {
 public:
  explicit NodeRuntimeLifecycle(std::shared_ptr<pelto::node_runtime::NodeRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  pelto::async::Task<void> disconnect() override;
  pelto::async::Task<void> release_window_read_leases(std::string label) override;

 private:
  std::shared_ptr<pelto::node_runtime::NodeRuntime> runtime_;
};

}  // namespace pelto::app
