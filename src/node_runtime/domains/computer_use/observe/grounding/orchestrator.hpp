#pragma once
// The grounding orchestrator: the providers in the order they were registered (the
// accessibility provider, then set-of-marks), built once per configuration and kept by the
// computer-use handler. Observe takes the first provider that produces elements (an empty
// observation is kept in reserve); locate asks the provider that made the observation first,
// then the others. A tree that cannot be read fails an observation only when it names a
// window; otherwise the observation is empty, says the tree is unavailable, and the reason
// is logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "common/clock/async_clock.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_source.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/provider.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kNoObserveProvider =
    "no grounding provider can serve observe on this host";
inline constexpr std::string_view kNoLocateProvider =
    "no grounding provider can serve locate on this host";

class GroundingOrchestrator {
 public:
  using Providers = std::vector<std::shared_ptr<const GroundingProvider>>;

  // `main_display` gives the display size that sets the observation's pixel space.
  GroundingOrchestrator(Providers providers, bool first_only,
                        std::function<NodeResult<DisplayPoints>()> main_display)
      : providers_(std::move(providers)),
        first_only_(first_only),
        main_display_(std::move(main_display)) {}

  const Providers& providers() const { return providers_; }
  bool first_only() const { return first_only_; }
  NodeResult<DisplayPoints> main_display() const { return main_display_(); }

 private:
  Providers providers_;
  bool first_only_;
  std::function<NodeResult<DisplayPoints>()> main_display_;
};

// The accessibility provider over `source` (its cache living as long as the orchestrator),
// then the set-of-marks provider.
std::shared_ptr<const GroundingOrchestrator> build_grounding_orchestrator(
    std::shared_ptr<pelto::clock::AsyncClock> clock = pelto::clock::system_async_clock(),
    std::shared_ptr<const AxSource> source = live_ax_source());

struct GroundingQuery {
  std::string scope_key;
  WindowSelector hints;
  std::optional<std::int32_t> pid;
  std::uint64_t max_elements = 150;
  std::uint64_t max_total_pixels = 1'150'000;
  std::uint32_t max_depth = 12;
  std::uint32_t max_long_edge = 1'280;
};

struct GroundingResult {
  std::shared_ptr<const GroundingObservation> observation;  // never null
  bool available = false;  // the accessibility tree was read in full time
};

pelto::async::Task<NodeResult<GroundingResult>> grounding_observe(
    std::shared_ptr<const GroundingOrchestrator> grounding, GroundingQuery query);

// Candidates in rank order, possibly none.
pelto::async::Task<NodeResult<std::vector<GroundingCandidate>>> grounding_locate(
    std::shared_ptr<const GroundingOrchestrator> grounding, GroundingLocator locator,
    std::shared_ptr<const GroundingObservation> observation);

}  // namespace pelto::node_runtime::computer_use
