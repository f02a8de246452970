#pragma once
// Secure fields (password boxes and the like) blanked in a screenshot before it leaves the
// machine. A field's bounds come from the accessibility tree in screen points; they are
// placed on the screenshot's pixels through the surface it shows (its origin and size in
// points) and the size it was encoded at, so the blank lands where the field is shown on any
// display, in a region and at any scale. Redaction fails closed: a screenshot that needs a
// blank and cannot be decoded or encoded again is an error, never sent as it was.
//
// A screenshot shows every window on its surface, not only the target's, so the fields of
// each on-screen window there are found too, in its owner's tree read within a bound of nodes
// and time. A window whose tree cannot be read whole in that bound, or whose owner is not one
// known process, may show a secret that cannot be blanked: text recognised in it is withheld
// from every reply, and the window is named as withheld.

#include <concepts>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/domains/computer_use/observe/screenshot.hpp"

namespace pelto::node_runtime::computer_use {

// Left, top, right, bottom.
struct ScreenRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

// What redaction reads of an accessibility node (the bridge's AxElement): its secure flag, its
// bounds in screen points and its children.
template <class Node>
concept RedactableNode = requires(const Node& node) {
  { node.is_secure } -> std::convertible_to<bool>;
  { node.bounds.left } -> std::convertible_to<double>;
  { node.bounds.top } -> std::convertible_to<double>;
  { node.bounds.right } -> std::convertible_to<double>;
  { node.bounds.bottom } -> std::convertible_to<double>;
  requires std::ranges::range<decltype(node.children)>;
};

// Points of the surface into pixels of the encoded screenshot: one factor for both axes,
// the encoded width over the surface's width in points.
ScreenRect to_screenshot_pixels(const ScreenRect& points, const EncodedScreenshot& shot);

// A secure field on a screenshot whose surface has no size cannot be placed.
NodeError unplaceable_secure_field();

// The rectangles of every secure node, a node before its children, in screenshot pixels;
// empty ones are dropped. A secure node on a screenshot without a surface is an error.
template <RedactableNode Node>
NodeResult<std::vector<ScreenRect>> secure_element_rects(const std::vector<Node>& nodes,
                                                         const EncodedScreenshot& shot) {
  std::vector<ScreenRect> rects;
  std::vector<const Node*> pending;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) pending.push_back(&*it);
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (node->is_secure) {
      if (!(shot.surface.width > 0)) return std::unexpected(unplaceable_secure_field());
      const ScreenRect raw{node->bounds.left, node->bounds.top, node->bounds.right,
                           node->bounds.bottom};
      const ScreenRect rect = to_screenshot_pixels(raw, shot);
      if (rect.left < rect.right && rect.top < rect.bottom) rects.push_back(rect);
    }
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
      pending.push_back(&*it);
    }
  }
  return rects;
}

using JpegEncoder = std::function<std::expected<std::string, std::string>(
    const desktop::RgbaImage& image, int quality)>;

// Blocking: every rectangle filled with opaque black, 2 pixels wider on each side, and the
// image encoded again at quality 75. ExecutionFailed "Screenshot redaction failed: {}" when
// the bytes do not decode or the copy does not encode.
NodeResult<std::string> redact_screenshot(std::string_view jpeg,
                                          const std::vector<ScreenRect>& rects,
                                          const JpegEncoder& encode = desktop::encode_jpeg);

// The screenshot with `rects` blanked on the blocking pool; unchanged, with no task started,
// when there are none. Sizes, scale and surface stay as they were.
pelto::async::Task<NodeResult<EncodedScreenshot>> redact_rects(
    EncodedScreenshot shot, std::vector<ScreenRect> rects,
    JpegEncoder encode = desktop::encode_jpeg);

pelto::async::Task<NodeResult<EncodedScreenshot>> failed_redaction(NodeError error);

template <RedactableNode Node>
pelto::async::Task<NodeResult<EncodedScreenshot>> redact_secure_elements(
    EncodedScreenshot shot, const std::vector<Node>& nodes) {
  auto rects = secure_element_rects(nodes, shot);
  if (!rects) return failed_redaction(rects.error());
  return redact_rects(std::move(shot), std::move(*rects));
}

// --- Every window on the surface ------------------------------------------------------------

inline constexpr std::uint64_t kWindowTreeMaxNodes = 5'000;
inline constexpr std::uint64_t kWindowTreeMs = 1'000;
inline constexpr std::uint64_t kScreenSecretsMs = 3'000;

// One on-screen window over the surface, and why its fields could not be found when they
// could not.
struct ScreenWindow {
  CgWindow window;
  std::optional<std::string> withheld;
  bool operator==(const ScreenWindow&) const = default;
};

// The secure fields of the windows on a surface, in points, and those windows front to back.
struct ScreenSecrets {
  std::vector<ScreenRect> fields;
  std::vector<ScreenWindow> windows;
  bool any_withheld() const;
};

// Blocking: the on-screen windows of `windows` (the window server's list, front to back) that
// meet `surface`, each read in its owner's accessibility tree (the owner's process identity
// from the library's window list) within kWindowTreeMaxNodes nodes and kWindowTreeMs, all of
// them within kScreenSecretsMs. A secure field is clipped to its window.
ScreenSecrets read_screen_secrets(const tendril::PlatformAdapter& adapter,
                                  const std::vector<CgWindow>& windows,
                                  const CaptureSurface& surface);
// The same over the live desktop; every window is withheld when the engine cannot start.
ScreenSecrets read_screen_secrets(const CaptureSurface& surface);

// Whether a recognised element (its `bounds` in the screenshot's pixels) may show text of a
// withheld window: the frontmost window at its centre or at a corner is withheld, or it has no
// bounds while any window is.
bool shows_withheld_window(const nlohmann::json& element, const ScreenSecrets& secrets,
                           const EncodedScreenshot& shot);
// The recognised elements that show no withheld window.
nlohmann::json without_withheld_text(const nlohmann::json& elements, const ScreenSecrets& secrets,
                                     const EncodedScreenshot& shot);
// [{"windowId", "ownerName", "pid", "reason"}] of the withheld windows.
nlohmann::json withheld_windows_json(const ScreenSecrets& secrets);

struct RedactedScreen {
  EncodedScreenshot shot;
  ScreenSecrets secrets;
};

// The screenshot with `rects` (pixels) and every secure field of the windows on its surface
// blanked, with what was found of those windows.
pelto::async::Task<NodeResult<RedactedScreen>> redact_screen_rects(EncodedScreenshot shot,
                                                                   std::vector<ScreenRect> rects);
pelto::async::Task<NodeResult<RedactedScreen>> failed_screen_redaction(NodeError error);

// The fields of the target's tree (`nodes`) and of every window on the surface blanked.
template <RedactableNode Node>
pelto::async::Task<NodeResult<RedactedScreen>> redact_screen(EncodedScreenshot shot,
                                                             const std::vector<Node>& nodes) {
  auto rects = secure_element_rects(nodes, shot);
  if (!rects) return failed_screen_redaction(rects.error());
  return redact_screen_rects(std::move(shot), std::move(*rects));
}

}  // namespace pelto::node_runtime::computer_use
