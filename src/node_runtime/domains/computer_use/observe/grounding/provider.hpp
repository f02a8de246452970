#pragma once
// Grounding turns the screen into addressable elements (observe) and finds the element a
// request describes (locate), through providers behind one orchestrator, so that further
// ways of reading the screen can join the accessibility tree. These are the providers'
// interface and the records they take and give.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::computer_use {

// Provider codes; 1 to 3 belong to no provider yet. Below 3 a provider reads the real tree,
// so its observation counts as the accessibility tree.
inline constexpr std::uint8_t kAxProviderKind = 0;
inline constexpr std::uint8_t kSomProviderKind = 4;
inline constexpr std::uint8_t kTreeProviderKinds = 3;

struct ProviderCapabilities {
  bool observe = false, locate = false;
  // Its elements carry ids that locate resolves; it resolves numbered marks. Nothing reads
  // either yet.
  bool element_ids = false, marks = false;
};

struct ObserveRequest {
  std::string scope_key;
  WindowSelector hints;
  std::optional<std::int32_t> pid;
  std::optional<std::chrono::milliseconds> time_limit;  // none: 5 s
  std::uint64_t max_elements = 150;
  double scale = 1;
  std::uint32_t max_depth = 12;
  bool read_tree = true;
};

struct GroundingObservation {
  std::vector<nlohmann::json> elements;  // flat, in walk order
  std::vector<AxElement> nodes;          // the roots the tree read gave, with their children
  double scale = 1;  // what the elements' bounds are screen points multiplied by
  std::size_t element_count = 0;
  bool truncated = false, timed_out = false;
  // The tree could not be read (and no window was named, so that is no error).
  bool unreadable = false;
  std::uint8_t provider = kAxProviderKind;
};

struct GroundingCandidate {
  std::optional<AxBounds> rect;
  std::string label;
  nlohmann::json element;
  double score = 0;
  std::string match;  // how it matched: the locator's mode, or "mark"
};

// What a locate looks for; texts as the find command got them.
struct GroundingLocator {
  std::optional<std::string> label = std::nullopt, role = std::nullopt, value = std::nullopt;
  std::optional<std::string> element_ref = std::nullopt;  // an element id or path
  std::size_t max_results = 10;
  bool by_identifier = false;  // looked up by elementId or elementPath
};

class GroundingProvider {
 public:
  virtual ~GroundingProvider() = default;
  virtual std::uint8_t kind() const = 0;
  virtual ProviderCapabilities capabilities() const = 0;
  // Nothing orders by rank yet: providers are asked in the order they were registered.
  virtual std::uint32_t rank() const = 0;
  // Blocking: may ask the system.
  virtual bool is_available() const = 0;
  // The provider outlives the operation.
  virtual pelto::async::Task<NodeResult<GroundingObservation>> observe(
      ObserveRequest request) const = 0;
  // Works on the observation alone.
  virtual NodeResult<std::vector<GroundingCandidate>> locate(
      const GroundingLocator& locator, const GroundingObservation& observation) const = 0;
};

}  // namespace pelto::node_runtime::computer_use
