#include "tendril/core/model/cursor_overlay.hpp"

#include <array>

namespace tendril {
namespace {

constexpr std::array<std::string_view, 5> kPhaseNames = {"travel", "drag", "effect", "caret",
                                                         "caret_follow"};

nlohmann::json image_json(const CursorImage& image) {
  nlohmann::json o{{"path", image.path}};
  if (image.hotspot != Point{}) o["hotspot"] = point_to_json(image.hotspot.x, image.hotspot.y);
  return o;
}

}  // namespace

std::string_view cursor_overlay_phase_name(CursorOverlayPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

nlohmann::json cursor_instruction_json(const CursorOverlayInstruction& instruction) {
  nlohmann::json o{
      {"destination", point_to_json(instruction.destination.x, instruction.destination.y)},
      {"click", instruction.click},
      {"phase", cursor_overlay_phase_name(instruction.phase)}};
  if (instruction.drag_from) {
    o["drag_from"] = point_to_json(instruction.drag_from->x, instruction.drag_from->y);
  }
  if (instruction.label) o["label"] = *instruction.label;
  if (instruction.target) o["target"] = serialize_rect_value(instruction.target);
  if (instruction.pointer) o["pointer"] = true;
  return o;
}

nlohmann::json cursor_style_json(const CursorOverlayStyle& style) {
  nlohmann::json o{{"rim", style.rim},
                   {"accent", style.accent},
                   {"size", style.size},
                   {"ripple", style.ripple},
                   {"highlight", style.highlight}};
  if (style.fill) o["fill"] = *style.fill;
  if (style.has_images()) {
    nlohmann::json images = nlohmann::json::object();
    if (style.images.arrow) images["arrow"] = image_json(*style.images.arrow);
    if (style.images.pointer) images["pointer"] = image_json(*style.images.pointer);
    o["images"] = std::move(images);
  }
  return o;
}

nlohmann::json cursor_motion_json(const CursorMotionProfile& motion) {
  const CursorMotionProfile d;
  nlohmann::json o = nlohmann::json::object();
  if (motion.travel_min_ms != d.travel_min_ms) o["travel_min_ms"] = motion.travel_min_ms;
  if (motion.travel_max_ms != d.travel_max_ms) o["travel_max_ms"] = motion.travel_max_ms;
  if (motion.bow != d.bow) o["bow"] = motion.bow;
  if (motion.overshoot != d.overshoot) o["overshoot"] = motion.overshoot;
  if (motion.tremor != d.tremor) o["tremor"] = motion.tremor;
  if (motion.dwell_ms != d.dwell_ms) o["dwell_ms"] = motion.dwell_ms;
  if (motion.seed) o["seed"] = *motion.seed;
  return o;
}

}  // namespace tendril
