#include "app/runtime_lifecycle.hpp"

namespace pelto::app {

pelto::async::Task<void> NodeRuntimeLifecycle::disconnect() {
  auto runtime = runtime_;
  auto lifecycle = co_await runtime->lifecycle_lock().lock();
  {
    auto principal = co_await runtime->principal_key().lock();
    *principal = std::nullopt;
  }
  {
    auto primary = co_await runtime->primary_avatar().lock();
    *primary = std::nullopt;
  }
  {
    auto canvas = co_await runtime->canvas_avatar()->lock();
    *canvas = std::nullopt;
  }
}

pelto::async::Task<void> NodeRuntimeLifecycle::release_window_read_leases(std::string) { co_return; }

}  // namespace pelto::app
