#include "tendril/macos/actions/routes.hpp"

#include <array>

#include "tendril/macos/ax/menus.hpp"
#include "tendril/macos/tree/resolution.hpp"

namespace tendril::macos {

namespace {

// The route of an action that the native-menu rule does not decide, in action order: pointer
// for the click kinds, scroll, hover and drag; keyboard or focus input for the others.
constexpr std::array<ActionRoute, kActionCount> kHeadedRoutes{
    ActionRoute::HeadedPointer,  ActionRoute::HeadedPointer,  ActionRoute::HeadedPointer,
    ActionRoute::HeadedPointer,  ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard,
    ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard,
    ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard,
    ActionRoute::HeadedPointer,  ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard,
    ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard,
    ActionRoute::HeadedKeyboard, ActionRoute::HeadedPointer,  ActionRoute::HeadedPointer,
};

bool is_click_kind(ActionKind kind) {
  return kind == ActionKind::Click || kind == ActionKind::DoubleClick ||
         kind == ActionKind::RightClick || kind == ActionKind::TripleClick;
}

// The native-menu rule of both route operations, over a live element.
AdapterResult<ActionRoute> route_on_element(const Platform& p, const NativeHandle& h,
                                            const RefActionRequest& request, Deadline d) {
  auto menus = native_menu_ancestry(p.desktop, h, d);
  if (!menus) return std::unexpected(std::move(menus.error()));
  if (menus->empty()) return kHeadedRoutes[static_cast<std::size_t>(request.action.kind)];
  return request.action.kind == ActionKind::Click ? ActionRoute::NativeMenuPress
                                                  : ActionRoute::NativeMenuGesture;
}

}  // namespace

AdapterResult<std::optional<ActionRoute>> element_action_route(const Platform& p,
                                                               const NativeHandle& h,
                                                               const RefActionRequest& request,
                                                               Deadline d) {
  if (!physical_interaction_permitted(request)) return ActionRoute::AccessibilityOnly;
  if (!is_click_kind(request.action.kind))
    return kHeadedRoutes[static_cast<std::size_t>(request.action.kind)];
  auto route = route_on_element(p, h, request, d);
  if (!route) return std::unexpected(std::move(route.error()));
  return *route;
}

AdapterResult<ActionRoute> target_action_route(const Platform& p, const RefEntry& entry,
                                               const RefActionRequest& request, Deadline d) {
  if (!physical_interaction_permitted(request)) return ActionRoute::AccessibilityOnly;
  if (!is_click_kind(request.action.kind))
    return kHeadedRoutes[static_cast<std::size_t>(request.action.kind)];
  // The saved target is found again through its element token alone.
  auto live = resolve_saved(p, entry, d, true);
  if (!live) return std::unexpected(std::move(live.error()));
  return route_on_element(p, *live, request, d);
}

}  // namespace tendril::macos
