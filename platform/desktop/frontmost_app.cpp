#include "platform/desktop/frontmost_app.hpp"

#include <unistd.h>

namespace pelto::desktop {

std::optional<std::int64_t> SimulatedWorkspace::frontmost_pid() {
  std::lock_guard lock(mu_);
  return frontmost_;
}

bool SimulatedWorkspace::is_running(std::int64_t pid) {
  std::lock_guard lock(mu_);
  return running_.contains(pid) || pid == ::getpid();
}

bool SimulatedWorkspace::activate(std::int64_t pid, unsigned options) {
  std::lock_guard lock(mu_);
  activations_.push_back({pid, options});
  if (!running_.contains(pid) && pid != ::getpid()) return false;
  frontmost_ = pid;
  return true;
}

void SimulatedWorkspace::deactivate_self() {
  std::lock_guard lock(mu_);
  ++deactivations_;
  if (frontmost_ == ::getpid()) frontmost_.reset();
}

void SimulatedWorkspace::add_application(std::int64_t pid) {
  std::lock_guard lock(mu_);
  running_.insert(pid);
}

void SimulatedWorkspace::remove_application(std::int64_t pid) {
  std::lock_guard lock(mu_);
  running_.erase(pid);
  if (frontmost_ == pid) frontmost_.reset();
}

void SimulatedWorkspace::set_frontmost(std::optional<std::int64_t> pid) {
  std::lock_guard lock(mu_);
  frontmost_ = pid;
}

std::vector<SimulatedWorkspace::Activation> SimulatedWorkspace::activations() const {
  std::lock_guard lock(mu_);
  return activations_;
}

int SimulatedWorkspace::deactivations() const {
  std::lock_guard lock(mu_);
  return deactivations_;
}

std::shared_ptr<SimulatedWorkspace> simulated_workspace() {
  static const auto workspace = std::make_shared<SimulatedWorkspace>();
  return workspace;
}

}  // namespace pelto::desktop
