#pragma once
// Moving content: scrolling an element by a number of steps in one direction, with the
// physical wheel when headed input may move the cursor, otherwise through the scroll bar's
// action, its value, its arrow and page parts, or the scroll area's page action, in that
// order; and bringing an element into the visible part of its window.

#include <cstdint>
#include <optional>

#include "tendril/core/model/operation_report.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/macos/actions/chain/action_chain.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

inline constexpr std::uint32_t kMaxScrollAmount = 1000;

struct ScrollResult {
  StepMechanism mechanism = StepMechanism::SemanticApi;
  bool verified = false;
};

// The element itself or the nearest of its five ancestors whose role is AXScrollArea.
AdapterResult<std::optional<dt::AxRef>> find_scroll_area(dt::Accessibility& ax, const dt::AxRef& e,
                                                         const Deadline& deadline);

AdapterResult<ScrollResult> scroll_element(const Platform& p, const dt::AxRef& e,
                                           ScrollDirection direction, std::uint32_t amount,
                                           bool headed, bool allow_cursor_move,
                                           const Deadline& deadline);

// Whether the element has a window and a visible area of finite, positive size.
AdapterResult<bool> target_visible(dt::Accessibility& ax, const dt::AxRef& e,
                                   const Deadline& deadline);
// AXScrollToVisible watched for 800 ms, then up to 10 passes that scroll the ancestors one
// step toward the element: verified, or already satisfied when nothing had to move.
AdapterResult<ChainStepOutcome> scroll_target_into_view(const Platform& p, const dt::AxRef& e,
                                                        const Deadline& deadline);

}  // namespace tendril::macos
