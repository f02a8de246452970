#pragma once
// The set-of-marks provider: resolves "mark:N" to the N-th element of an earlier observation
// (the numbers the annotated screenshot shows). It originates no observation of its own.

#include "node_runtime/domains/computer_use/observe/grounding/provider.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kSomObserveRefusal =
    "SoM provider does not originate observations — chain it after an upstream observer";

class SomProvider final : public GroundingProvider {
 public:
  std::uint8_t kind() const override { return kSomProviderKind; }
  ProviderCapabilities capabilities() const override {
    return {.observe = false, .locate = true, .element_ids = true, .marks = true};
  }
  std::uint32_t rank() const override { return 1; }
  bool is_available() const override { return true; }
  pelto::async::Task<NodeResult<GroundingObservation>> observe(
      ObserveRequest request) const override;
  // The element of mark N (mark 0 the first), score 1.0; nothing for a label that is no mark
  // or a mark past the list.
  NodeResult<std::vector<GroundingCandidate>> locate(
      const GroundingLocator& locator, const GroundingObservation& observation) const override;
};

// N of "mark:N" (blanks around N, an optional "+", decimal digits within 64 bits).
std::optional<std::uint64_t> parse_mark(std::string_view label);

}  // namespace pelto::node_runtime::computer_use
