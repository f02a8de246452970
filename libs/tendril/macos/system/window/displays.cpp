#include "tendril/macos/system/window/displays.hpp"

#include <algorithm>

namespace tendril::macos {

namespace {

AdapterError inventory_error(std::string_view message) {
  return with_suggestion(adapter_error(ErrorCode::AppUnresponsive, message),
                         "Retry after WindowServer finishes updating the display inventory");
}

double overlap_area(const Rect& a, const Rect& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

AdapterResult<std::vector<RawDisplay>> active_displays(dt::DisplayServices& displays,
                                                       const Deadline& deadline) {
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  const auto enumerate_failed = [] {
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "Failed to enumerate active displays"));
  };
  std::uint32_t count = 0;
  if (displays.active_display_count(count) != dt::kCGErrorSuccess) return enumerate_failed();
  std::vector<dt::DisplayId> ids;
  if (displays.active_display_list(count, ids) != dt::kCGErrorSuccess) return enumerate_failed();
  ids.resize(std::min<std::size_t>(count, ids.size()));
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  const dt::DisplayId main = displays.main_display_id();
  std::vector<RawDisplay> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
    const dt::Rect b = displays.display_bounds(ids[i]);
    const auto mode = displays.display_copy_mode(ids[i]);
    if (!mode) {
      return std::unexpected(inventory_error("CoreGraphics returned no current display mode"));
    }
    if (mode->width == 0 || mode->pixel_width == 0) {
      return std::unexpected(
          inventory_error("CoreGraphics returned invalid display mode dimensions"));
    }
    const double scale = static_cast<double>(mode->pixel_width) / static_cast<double>(mode->width);
    out.push_back(RawDisplay{DisplayInfo{std::to_string(ids[i]), Rect{b.x, b.y, b.width, b.height},
                                         scale, ids[i] == main},
                             i, ids[i]});
  }
  return out;
}

AdapterResult<std::vector<DisplayInfo>> list_displays(const Platform& p, const Deadline& deadline) {
  auto raw = active_displays(p.desktop, deadline);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::stable_sort(raw->begin(), raw->end(), [](const RawDisplay& a, const RawDisplay& b) {
    if (a.info.is_main != b.info.is_main) return a.info.is_main;
    return a.display_id < b.display_id;
  });
  std::vector<DisplayInfo> out;
  out.reserve(raw->size());
  for (auto& d : *raw) out.push_back(std::move(d.info));
  return out;
}

AdapterResult<std::size_t> window_display(const std::vector<DisplayInfo>& displays,
                                          const WindowRecord& window) {
  if (displays.empty()) {
    return std::unexpected(inventory_error("CoreGraphics returned no active displays"));
  }
  if (window.bounds) {
    std::size_t best = 0;
    double best_area = -1;
    for (std::size_t i = 0; i < displays.size(); ++i) {
      const double area = overlap_area(displays[i].bounds, *window.bounds);
      if (area >= best_area) {
        best = i;
        best_area = area;
      }
    }
    if (best_area > 0) return best;
  }
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].is_main) return i;
  }
  return std::size_t{0};
}

}  // namespace tendril::macos
