#include "tendril/macos/overlay/overlay_execution.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/encoding/encoding.hpp"

namespace tendril::macos {
namespace {

constexpr std::size_t kMaxLabelWords = 12;
// The escaped form counts its two quotes.
constexpr std::size_t kMaxEscapedLabel = 514;
constexpr double kMaxLabelWidth = 340;
constexpr double kLabelPadding = 20;
constexpr double kLabelHeight = 24;
constexpr double kHighlightSeconds = 0.9;
constexpr std::uint64_t kClickMs = 300;
// Where a pointer with no known position comes from: down and to the left of its target.
constexpr double kEntryDx = -180, kEntryDy = 108;
constexpr double kCaretKeepDistance = 1.5;
constexpr OverlayColor kDefaultAccent{0.26, 0.6, 1.0};
constexpr OverlayColor kDefaultRim{0.07, 0.07, 0.09};

AdapterError action_failed(std::string_view message) {
  return adapter_error(ErrorCode::ActionFailed, message);
}

OverlayColor color_or(const std::optional<std::string>& text, OverlayColor fallback) {
  if (!text) return fallback;
  return parse_overlay_color(*text).value_or(fallback);
}

void load_overlay_images(int slot, const std::optional<CursorImage>& image) {
  if (!image) {
    (void)tendril_cursor_overlay_image(slot, nullptr, 0, 0);
    return;
  }
  // A path the renderer would read only up to its zero byte names no file.
  const char* path = image->path.find('\0') == std::string::npos ? image->path.c_str() : nullptr;
  (void)tendril_cursor_overlay_image(slot, path, image->hotspot.x, image->hotspot.y);
}

void apply_style(const CursorOverlayStyle& style, OverlayChildState& state) {
  const bool images_changed = style.images.arrow != state.style.images.arrow ||
                              style.images.pointer != state.style.images.pointer;
  state.style = style;
  const OverlayColor accent = color_or(style.accent, kDefaultAccent);
  const OverlayColor fill = color_or(style.fill, accent);
  const OverlayColor rim = color_or(style.rim, kDefaultRim);
  const TendrilCursorStyle record{fill[0], fill[1],   fill[2],   rim[0],    rim[1],
                                  rim[2],  accent[0], accent[1], accent[2], style.size};
  tendril_cursor_overlay_style(&record);
  if (images_changed) {
    load_overlay_images(0, style.images.arrow);
    load_overlay_images(1, style.images.pointer);
  }
}

// The enable's label as the pointer shows it: trimmed, at most twelve words.
AdapterResult<std::optional<std::string>> placement_label(std::string_view label) {
  const std::string_view trimmed = pelto::encoding::trim_unicode_white_space(label);
  const std::string escaped = nlohmann::json(std::string(trimmed))
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (escaped.size() > kMaxEscapedLabel) {
    return std::unexpected(adapter_error(
        ErrorCode::InvalidArgs, "Agent cursor label must be at most 512 bytes once JSON-escaped"));
  }
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t cp = 0;
    const std::size_t decoded = pelto::encoding::decode_utf8_at(trimmed, i, cp);
    const bool space = decoded > 0 && pelto::encoding::is_unicode_white_space(cp);
    const std::size_t n = std::max<std::size_t>(decoded, 1);
    if (space && word_start != std::string_view::npos) {
      words.push_back(trimmed.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += n;
  }
  if (word_start != std::string_view::npos) words.push_back(trimmed.substr(word_start));
  if (words.empty()) return std::nullopt;
  std::string shown;
  for (std::size_t i = 0; i < std::min(words.size(), kMaxLabelWords); ++i) {
    if (i > 0) shown += ' ';
    shown += words[i];
  }
  if (words.size() > kMaxLabelWords) shown += "\u2026";
  return shown;
}

// The label pill beside the path's last point, turned to the left of it or above it where the
// visible frame ends, and never outside that frame.
void place_label(TendrilCursorRunParams& params, const TendrilCursorPoint& anchor,
                 const Rect& frame) {
  const double measured = tendril_cursor_overlay_label_width(params.label);
  if (!std::isfinite(measured)) return;
  const double w = std::clamp(measured, 0.0, kMaxLabelWidth) + kLabelPadding;
  const double right = frame.x + frame.width;
  const double bottom = frame.y + frame.height;
  double x = anchor.x + 20;
  if (anchor.x + 20 + w > right) x = anchor.x - w - 20;
  x = std::clamp(x, frame.x, std::max(right - w, frame.x));
  double y = anchor.y + 30;
  if (anchor.y + 30 + kLabelHeight > bottom) y = anchor.y - kLabelHeight - 30;
  y = std::clamp(y, frame.y, std::max(bottom - kLabelHeight, frame.y));
  params.label_x = x;
  params.label_y = y;
  params.label_width = std::min(w, std::max(frame.width, 0.0));
  params.label_height = std::min(std::max(frame.height, 0.0), kLabelHeight);
}

std::uint8_t phase_flags(const CursorOverlayInstruction& instruction) {
  switch (instruction.phase) {
    case CursorOverlayPhase::Travel:
      return instruction.pointer ? kTendrilCursorArrowFirst | kTendrilCursorPointAtEnd
                                 : kTendrilCursorArrowFirst;
    case CursorOverlayPhase::Drag:
      return kTendrilCursorArrowFirst;
    case CursorOverlayPhase::Effect:
      return kTendrilCursorReleaseAfter;
    case CursorOverlayPhase::Caret:
    case CursorOverlayPhase::CaretFollow:
      return 0;
  }
  return 0;
}

AdapterResult<void> render_overlay_run(std::vector<TendrilCursorPoint> points,
                                       const OverlayScreen& screen,
                                       const CursorOverlayInstruction& instruction) {
  TendrilCursorRunParams params{};
  params.step_interval = 1.0 / screen.refresh_hz;
  std::string label;
  if (instruction.label) {
    label = *instruction.label;
    std::replace(label.begin(), label.end(), '\0', ' ');
    params.label = label.c_str();
    if (!pelto::encoding::trim_unicode_white_space(label).empty())
      place_label(params, points.back(), screen.visible);
  }
  std::uint8_t flags = phase_flags(instruction);
  if (screen.reduce_motion) flags |= kTendrilCursorReduceMotion;
  if (const auto& target = instruction.target) {
    params.highlight_x = target->x;
    params.highlight_y = target->y;
    params.highlight_width = target->width;
    params.highlight_height = target->height;
    flags |= kTendrilCursorShowHighlight;
  }
  params.highlight_duration = kHighlightSeconds;
  params.flags = flags;
  if (!tendril_cursor_overlay_run(points.data(), points.size(), &params))
    return std::unexpected(action_failed("macOS cursor overlay renderer failed"));
  return {};
}

bool clicks_with_ripple(const CursorOverlayInstruction& instruction,
                        const CursorOverlayStyle& style) {
  return instruction.click && style.ripple;
}

// A caret marker stays only while the pointer does not move off it.
void clear_caret_unless_near(const OverlayChildState& state, Point reference) {
  if (state.position && std::hypot(reference.x - state.position->x,
                                   reference.y - state.position->y) < kCaretKeepDistance)
    return;
  tendril_cursor_overlay_caret_clear();
}

AdapterResult<void> present_travel(const CursorOverlayInstruction& instruction,
                                   OverlayChildState& state) {
  const Point destination = instruction.destination;
  auto screen = overlay_screen_for_point(destination);
  if (!screen) return std::unexpected(screen.error());
  CursorOverlayInstruction shown = instruction;
  if (!state.style.highlight) shown.target.reset();
  const bool effect = instruction.phase == CursorOverlayPhase::Effect;

  std::vector<TendrilCursorPoint> path;
  if (screen->reduce_motion) {
    path = {{destination.x, destination.y, 0}};
  } else if (effect) {
    path = {{destination.x, destination.y, 0}};
    if (clicks_with_ripple(instruction, state.style))
      path.push_back({destination.x, destination.y, 1.0});
  } else {
    Point start;
    if (state.position) {
      start = *state.position;
    } else {
      const Rect& v = screen->visible;
      start = {std::clamp(destination.x + kEntryDx, v.x, v.x + v.width),
               std::clamp(destination.y + kEntryDy, v.y, v.y + v.height)};
    }
    CursorMotionPlan plan = plan_cursor_motion(state.motion, state.travels, start, destination);
    plan.click = instruction.click;
    plan.ripple = state.style.ripple;
    path = sample_overlay_path(plan, screen->refresh_hz);
  }
  if (auto ran = render_overlay_run(std::move(path), *screen, shown); !ran) return ran;
  state.position = destination;
  return {};
}

AdapterResult<void> present_drag(const CursorOverlayInstruction& instruction,
                                 OverlayChildState& state) {
  const Point start = instruction.drag_from.value_or(instruction.destination);
  auto screen = overlay_screen_for_point(start);
  if (!screen) return std::unexpected(screen.error());
  if (auto ran = render_overlay_run({{start.x, start.y, 0}}, *screen, instruction); !ran)
    return ran;
  tendril_cursor_overlay_drag_begin(state.style.ripple && !screen->reduce_motion, start.x, start.y);
  state.position = start;
  return {};
}

AdapterResult<void> present(const CursorOverlayInstruction& instruction, OverlayChildState& state) {
  const auto& target = instruction.target;
  switch (instruction.phase) {
    case CursorOverlayPhase::Caret:
      if (target) tendril_cursor_overlay_caret(target->x, target->y, target->width, target->height);
      return {};
    case CursorOverlayPhase::CaretFollow:
      if (target) {
        tendril_cursor_overlay_caret_follow(true, target->x, target->y, target->width,
                                            target->height);
      } else {
        tendril_cursor_overlay_caret_follow(false, 0, 0, 0, 0);
      }
      return {};
    case CursorOverlayPhase::Drag:
      clear_caret_unless_near(state, instruction.drag_from.value_or(instruction.destination));
      return present_drag(instruction, state);
    case CursorOverlayPhase::Travel:
      clear_caret_unless_near(state, instruction.destination);
      if (auto done = present_travel(instruction, state); !done) return done;
      ++state.travels;
      return {};
    case CursorOverlayPhase::Effect:
      tendril_cursor_overlay_drag_end(instruction.drag_from.has_value(), instruction.destination.x,
                                      instruction.destination.y);
      return present_travel(instruction, state);
  }
  return {};
}

struct Placement {
  Point point;
  std::optional<std::string> label;
};

// Where an enable puts the pointer, with the label it shows unless the style draws an arrow
// image of its own.
AdapterResult<Placement> enable_placement(const CursorOverlayEnable& enable) {
  Placement placement;
  if (!enable.style.images.arrow) {
    auto shown = placement_label(enable.label);
    if (!shown) return std::unexpected(shown.error());
    placement.label = std::move(*shown);
  }
  double point[2] = {0, 0};
  if (!tendril_cursor_overlay_initial_point(point))
    return std::unexpected(
        action_failed("macOS cursor overlay could not select an initial position"));
  placement.point = {point[0], point[1]};
  return placement;
}

AdapterResult<void> place_enabled(const CursorOverlayEnable& enable, OverlayChildState& state) {
  auto placement = enable_placement(enable);
  if (!placement) return std::unexpected(placement.error());
  CursorOverlayInstruction instruction;
  instruction.destination = placement->point;
  instruction.label = std::move(placement->label);
  // A travel like any other, but not one of the session's travels that the planner counts.
  clear_caret_unless_near(state, instruction.destination);
  return present_travel(instruction, state);
}

}  // namespace

AdapterResult<OverlayScreen> overlay_screen_for_point(Point point) {
  TendrilScreenInfo info{};
  if (!tendril_cursor_overlay_screen(&info, point.x, point.y)) {
    return std::unexpected(
        action_failed("No macOS display contains the cursor overlay destination"));
  }
  OverlayScreen screen;
  screen.visible = {info.visible_x, info.visible_y, info.visible_width, info.visible_height};
  screen.refresh_hz = std::clamp(std::trunc(info.refresh_rate), 60.0, 120.0);
  screen.reduce_motion = info.reduce_motion != 0;
  return screen;
}

std::vector<TendrilCursorPoint> sample_overlay_path(const CursorMotionPlan& plan,
                                                    double refresh_hz) {
  const double step = 1000.0 / refresh_hz;
  std::uint64_t total = plan.duration_ms + plan.dwell_ms;
  if (plan.click && plan.ripple) total += kClickMs;
  const auto frames = static_cast<std::uint64_t>(std::ceil(static_cast<double>(total) / step));
  std::vector<TendrilCursorPoint> path;
  path.reserve(frames + 1);
  for (std::uint64_t i = 0; i <= frames; ++i) {
    const auto t =
        std::min(static_cast<std::uint64_t>(std::round(static_cast<double>(i) * step)), total);
    const CursorMotionSample sample = sample_cursor_motion(plan, t);
    path.push_back({sample.x, sample.y, sample.click_progress});
  }
  return path;
}

AdapterResult<void> preflight_overlay_control(const CursorOverlayControl& control) {
  if (const auto* enable = std::get_if<CursorOverlayEnable>(&control)) {
    auto placement = enable_placement(*enable);
    if (!placement) return std::unexpected(placement.error());
    return {};
  }
  const auto* shown = std::get_if<CursorOverlayPresent>(&control);
  if (!shown) return {};
  const CursorOverlayInstruction& instruction = shown->instruction;
  Point at = instruction.destination;
  switch (instruction.phase) {
    case CursorOverlayPhase::Caret:
    case CursorOverlayPhase::CaretFollow:
      return {};
    case CursorOverlayPhase::Drag:
      at = instruction.drag_from.value_or(instruction.destination);
      break;
    case CursorOverlayPhase::Travel:
    case CursorOverlayPhase::Effect:
      break;
  }
  if (auto screen = overlay_screen_for_point(at); !screen) return std::unexpected(screen.error());
  return {};
}

AdapterResult<bool> execute_overlay_control(const CursorOverlayControl& control,
                                            OverlayChildState& state) {
  if (auto valid = validate_cursor_overlay_control(control); !valid)
    return std::unexpected(valid.error());
  if (std::holds_alternative<CursorOverlayDisable>(control)) return false;
  if (std::holds_alternative<CursorOverlayHide>(control)) {
    tendril_cursor_overlay_hide();
    state.position.reset();
    return true;
  }
  if (std::holds_alternative<CursorOverlayShow>(control)) {
    tendril_cursor_overlay_show();
    return true;
  }
  if (const auto* enable = std::get_if<CursorOverlayEnable>(&control)) {
    state.motion = enable->motion;
    state.travels = 0;
    apply_style(enable->style, state);
    if (auto placed = place_enabled(*enable, state); !placed)
      return std::unexpected(placed.error());
    return true;
  }
  const auto& shown = std::get<CursorOverlayPresent>(control);
  state.motion = shown.motion;
  apply_style(shown.style, state);
  if (auto done = present(shown.instruction, state); !done) return std::unexpected(done.error());
  return true;
}

}  // namespace tendril::macos
