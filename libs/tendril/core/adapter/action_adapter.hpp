#pragma once
// The action operations of the platform adapter (operations 29 to 33): the route an action will
// take, its dispatch on an element or at a point, and scrolling an element into view; with the
// act-on-reference request they are handed.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tendril/core/model/native_handle.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

struct ScrollOutcome {
  std::optional<NativeHandle> element;  // a fresh handle when the platform made one
};

// One action to dispatch: on the resolved element, or at the point, or both.
struct DispatchRequest {
  std::optional<NativeHandle> element;
  Action action;
  std::optional<Point> point;
  std::optional<ProcessTarget> target;
  bool allow_focus_change = false;
  bool allow_cursor_move = false;
};

struct DispatchOutcome {
  DispatchDisposition delivery = DispatchDisposition::Unknown;
  std::string route;  // "accessibility" or "input"
  nlohmann::json report;
};

// One act-on-reference request: its timeout (a request without one, or with 0, does not
// wait), the action with the point and process the attempt fills in, and the interaction
// policy's two permissions; physical interaction is permitted only when both are set.
struct RefActionRequest {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<Point> point;
  Action action;
  std::optional<ProcessTarget> target;
  bool allow_focus_change = false;
  bool allow_cursor_move = false;
};

inline bool physical_interaction_permitted(const RefActionRequest& request) {
  return request.allow_focus_change && request.allow_cursor_move;
}

// How an action will be delivered: 0 accessibility only; 1 a plain click inside a native menu,
// pressed semantically; 2 another click kind inside a native menu; 3 headed keyboard or focus
// input; 4 headed pointer input.
enum class ActionRoute : std::uint8_t {
  AccessibilityOnly = 0,
  NativeMenuPress = 1,
  NativeMenuGesture = 2,
  HeadedKeyboard = 3,
  HeadedPointer = 4,
};

class ActionAdapter {
 public:
  virtual ~ActionAdapter() = default;
  // The route of the action on the saved target, before it is re-resolved.
  virtual AdapterResult<ActionRoute> target_action_route(const RefEntry& entry,
                                                         const RefActionRequest& request,
                                                         Deadline d) const = 0;
  // The route on the live element; nothing when the platform cannot tell.
  virtual AdapterResult<std::optional<ActionRoute>> element_action_route(
      const NativeHandle& h, const RefActionRequest& request, Deadline d) const = 0;
  // The errors carry whether anything reached the application.
  virtual AdapterResult<DispatchOutcome> perform_element_action(const DispatchRequest& request,
                                                                Deadline d) const = 0;
  virtual AdapterResult<ScrollOutcome> scroll_element_into_view(const NativeHandle& h,
                                                                Deadline d) const = 0;
  // Nothing on success (the scroll's own result is dropped).
  virtual AdapterResult<std::optional<nlohmann::json>> ensure_visible(const nlohmann::json& context,
                                                                      const NativeHandle& h,
                                                                      Deadline d) const;
};

}  // namespace tendril
