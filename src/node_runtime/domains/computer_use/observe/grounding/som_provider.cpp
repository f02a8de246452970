#include "node_runtime/domains/computer_use/observe/grounding/som_provider.hpp"

#include <fmt/format.h>

#include <charconv>

#include "common/encoding/encoding.hpp"

namespace pelto::node_runtime::computer_use {

std::optional<std::uint64_t> parse_mark(std::string_view label) {
  constexpr std::string_view kPrefix = "mark:";
  if (!label.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = encoding::trim_unicode_white_space(label.substr(kPrefix.size()));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

pelto::async::Task<NodeResult<GroundingObservation>> SomProvider::observe(ObserveRequest) const {
  co_return std::unexpected(NodeError::execution_failed(std::string(kSomObserveRefusal)));
}

NodeResult<std::vector<GroundingCandidate>> SomProvider::locate(
    const GroundingLocator& locator, const GroundingObservation& observation) const {
  std::vector<GroundingCandidate> out;
  const auto mark = locator.label ? parse_mark(*locator.label) : std::nullopt;
  if (!mark) return out;
  const std::uint64_t position = *mark == 0 ? 0 : *mark - 1;
  if (position >= observation.elements.size()) return out;
  const auto& element = observation.elements[static_cast<std::size_t>(position)];
  out.push_back({candidate_bounds(element), fmt::format("mark:{}", *mark), element, 1.0, "mark"});
  return out;
}

}  // namespace pelto::node_runtime::computer_use
