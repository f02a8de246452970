#include "tendril/macos/ax/clipping.hpp"

#include <algorithm>
#include <cmath>

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/strict_reads.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/ax/typed_reads.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr int kClipAncestry = 50;

// A comparison that meets a NaN takes the other operand.
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}
double smaller(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

AdapterError window_read_error(dt::AxError code) {
  return with_details(
      adapter_error(read_failure_code(code), "Could not read AXWindow for live state"),
      json{{"attribute", "AXWindow"}, {"ax_error", code}});
}

// A strict frame read under a locator deadline taken afresh from the operation's.
AdapterResult<std::optional<Rect>> frame_within(dt::Accessibility& ax, const AxRef& e,
                                                const Deadline& d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  return read_element_frame_strict(ax, e, *until);
}

}  // namespace

std::optional<Rect> update_clip(const std::optional<Rect>& clip, std::string_view ax_role,
                                const std::optional<Rect>& frame) {
  if (!is_clipping_role(ax_role)) return clip;
  if (!clip || !frame) return std::nullopt;
  const double left = larger(clip->x, frame->x);
  const double top = larger(clip->y, frame->y);
  const double right = smaller(clip->x + clip->width, frame->x + frame->width);
  const double bottom = smaller(clip->y + clip->height, frame->y + frame->height);
  if (right - left > 0 && bottom - top > 0) return Rect{left, top, right - left, bottom - top};
  return Rect{0, 0, 0, 0};
}

AdapterResult<std::optional<Rect>> read_clip_ancestry(dt::Accessibility& ax, const AxRef& e,
                                                      const Deadline& d) {
  if (auto armed = set_ax_messaging_deadline(ax, e, d, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  auto window = read_element_attribute(ax, e, "AXWindow", d);
  if (!window) return std::unexpected(window_read_error(window.error()));
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  if (!*window) return std::optional<Rect>{};
  auto frame = frame_within(ax, **window, d);
  if (!frame || !*frame) return frame;
  std::optional<Rect> clip = *frame;

  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto parent = read_surface_attribute(ax, e, "AXParent", *until);
  if (!parent) return std::unexpected(std::move(parent.error()));
  for (int step = 1; *parent; ++step) {
    const AxRef p = std::move(**parent);
    auto role = read_surface_string_attribute(ax, p, "AXRole", *until);
    if (!role) return std::unexpected(std::move(role.error()));
    if (!*role) return std::optional<Rect>{};
    if (is_clipping_role(**role)) {
      auto outer = frame_within(ax, p, d);
      if (!outer) return std::unexpected(std::move(outer.error()));
      clip = update_clip(clip, **role, *outer);
    }
    if (**role == "AXWindow" || **role == "AXApplication") return clip;
    parent = read_surface_attribute(ax, p, "AXParent", *until);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (step == kClipAncestry) {
      return std::unexpected(adapter_error(ErrorCode::AppUnresponsive,
                                           "Clipping ancestry exceeded its bounded depth"));
    }
  }
  return clip;
}

}  // namespace tendril::macos
