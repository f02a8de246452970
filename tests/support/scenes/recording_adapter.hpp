#pragma once
// The macOS adapter over a scene with the operations the core's lookups, snapshots and
// resolutions call written to a log, each observation with what it was asked to read.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {

struct ObservationCall {
  std::uint8_t scope = 0;
  SurfaceKind surface = SurfaceKind::Window;
  std::string target_id;
  std::uint8_t max_depth = 0;
  bool skeleton = false;
  bool reserved = false;
  // Whole milliseconds left on the observation's deadline when it was asked.
  std::uint64_t remaining_ms = 0;
};

// While it lives its scene stands for this computer, as a Fixture's does.
class RecordingAdapter : public MacosAdapter {
 public:
  RecordingAdapter(std::shared_ptr<dt::SimulatedDesktop> desktop,
                   std::shared_ptr<dt::ProcessTable> processes = dt::system_process_table())
      : MacosAdapter(desktop, std::move(processes)), live_(desktop) {}

  AdapterResult<std::optional<AppRecord>> frontmost_application(Deadline d) const override {
    note("frontmost_application");
    return MacosAdapter::frontmost_application(d);
  }
  AdapterResult<RawObservation> observe_target(const ObservationRequest& request,
                                               const TreeLimits& limits) const override {
    note("observe_target");
    {
      std::lock_guard lock(mu_);
      observations_.push_back({request.scope, request.surface, request.target.id, limits.max_depth,
                               limits.skeleton, limits.reserved,
                               limits.deadline ? deadline_remaining_ms(*limits.deadline) : 0});
    }
    return MacosAdapter::observe_target(request, limits);
  }
  AdapterResult<std::vector<WindowRecord>> list_windows(const WindowQuery& query,
                                                        Deadline d) const override {
    note("list_windows");
    return MacosAdapter::list_windows(query, d);
  }
  AdapterResult<ApplicationInventory> query_applications(const ApplicationQuery& query,
                                                         Deadline d) const override {
    note("query_applications");
    return MacosAdapter::query_applications(query, d);
  }
  AdapterResult<NativeHandle> resolve_element_token(const RefEntry& entry,
                                                    Deadline d) const override {
    note("resolve_element_token");
    return MacosAdapter::resolve_element_token(entry, d);
  }
  AdapterResult<void> resolve_saved_target_fallback(
      const RefEntry& entry, std::optional<std::string_view> token,
      const ResolutionContext& context) const override {
    note("resolve_saved_target_fallback");
    return MacosAdapter::resolve_saved_target_fallback(entry, token, context);
  }
  AdapterResult<NativeHandle> resolve_saved_target(const RefEntry& entry,
                                                   Deadline d) const override {
    note("resolve_saved_target");
    return MacosAdapter::resolve_saved_target(entry, d);
  }
  AdapterResult<WindowRecord> shell_surface_owner(SurfaceKind surface, Deadline d) const override {
    note("shell_surface_owner");
    return MacosAdapter::shell_surface_owner(surface, d);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<ObservationCall> observations() const {
    std::lock_guard lock(mu_);
    return observations_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    observations_.clear();
  }

 private:
  void note(const char* op) const {
    std::lock_guard lock(mu_);
    calls_.push_back(op);
  }
  dt::ScopedLiveDesktop live_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<ObservationCall> observations_;
};

}  // namespace tendril::macos
