#pragma once
// The node property reader: one element's evidence, as the evidence switches ask, from one
// batch of attributes (and a second for the value), within the observation's text budgets; the
// probes and action names its role makes meaningful, and the children it lists. Each field
// tells a value from absent and unknown, so an incomplete read never passes for an empty one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

// The selection verdicts of the parents an observation has asked, newest last: yes (Click),
// no, or unknown. At most eight parents are kept.
struct SelectionVerdicts {
  static constexpr std::size_t kCapacity = 8;
  std::vector<std::pair<dt::AxRef, std::optional<bool>>> entries;
};

struct ReadContext {
  ReadContext(dt::Accessibility& ax, const TreeLimits& limits, Instant until, QueryStats& stats,
              std::optional<std::uint64_t> focused)
      : ax(ax), limits(limits), until(until), stats(stats), focused(focused) {}

  dt::Accessibility& ax;
  const TreeLimits& limits;
  Instant until;
  QueryStats& stats;
  std::optional<std::uint64_t> focused;  // the application's focused element
  NodeReadBudget budget = NodeReadBudget::for_limits(limits);
  std::optional<Rect> clip;  // what the clipping ancestors leave visible
  SelectionVerdicts selection;
};

struct NodeRead {
  ObservationNode node;
  std::string ax_role;
  std::vector<dt::AxRef> children;
  std::int64_t reported = 0;
  bool children_complete = true;
  bool children_ordered = true;  // every page of the last search held still
  bool invalid = false;
  bool web_wrapper = false;
  bool own_complete = true;
  // The position and size as read (none when either failed or is missing), which the walk
  // narrows its clip with and a live read judges offscreen.
  std::optional<Rect> frame;
  // The readings behind the states, each unknown when its read failed: enabled (absent counts
  // as enabled), hidden, and expanded (AXExpanded, else AXDisclosing, else a disclosure
  // triangle's value).
  std::optional<bool> enabled;
  std::optional<bool> hidden;
  std::optional<bool> expanded;
};

// Children past `depth` + 1 (the node's own level for a web wrapper) beyond the limits'
// logical depth are counted, and read only up to the boundary budget for an unnamed interactive
// element whose name is asked for; at most `child_cap` are read.
AdapterResult<NodeRead> read_node_properties(ReadContext& c, const dt::AxRef& e,
                                             const EvidenceSwitches& ev, std::size_t child_cap,
                                             std::uint8_t depth, std::size_t boundary_budget = 0);

// The attributes an element of the role lists its children under, in the order they are tried.
std::span<const std::string_view> child_attributes(std::string_view ax_role);

// Whether the element lies outside the clip: unknown unless both are known.
enum class Offscreen : std::uint8_t { Offscreen, OnScreen, Unknown };
Offscreen offscreen_verdict(const std::optional<Rect>& bounds, const std::optional<Rect>& clip);

// A failed read as the statistics count it: cannot complete, or a native failure.
void count_read_failure(QueryStats& stats, dt::AxError err);

}  // namespace tendril::macos
