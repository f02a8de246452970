#include "node_runtime/domains/computer_use/observe/grounding/ax_source.hpp"

#include <algorithm>
#include <limits>

#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "node_runtime/domains/computer_use/observe/screenshot.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

constexpr std::uint32_t kFindLongEdge = 1'280;
constexpr std::uint64_t kFindTotalPixels = 1'150'000;

std::uint32_t side(std::size_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::shared_ptr<const AxSource> live_ax_source() {
  static const auto source = std::make_shared<const AxSource>(
      AxSource{[]() -> NodeResult<DisplayPoints> {
                 // Built to learn the display's size and let go at once, as each task builds its
                 // own.
                 auto size = main_display_points();
                 if (!size) return std::unexpected(size.error());
                 return DisplayPoints{size->first, size->second};
               },
               [] { return accessibility_available(); },
               [](std::optional<std::int32_t> pid, const WindowSelector& hints, std::uint32_t depth,
                  double scale) { return surfaces_to_elements(pid, hints, depth, scale); },
               [](std::optional<std::int32_t> pid, const ElementFilter& filter, double scale) {
                 return find_elements_in_surfaces(pid, filter, scale);
               }});
  return source;
}

double observation_scale(const DisplayPoints& display, std::uint32_t max_long_edge,
                         std::uint64_t max_total_pixels) {
  if (display.width == 0 || display.height == 0) return 1;
  ScreenshotLimits limits;
  limits.max_long_edge = max_long_edge;
  limits.max_total_pixels = max_total_pixels;
  return screenshot_scale(side(display.width), side(display.height), limits);
}

NodeResult<std::vector<AxElement>> gui_capture(const ElementFilter& filter,
                                               std::optional<std::int32_t> pid,
                                               const AxSource& source) {
  auto display = source.main_display();
  if (!display) return std::unexpected(display.error());
  if (!source.available()) return std::vector<AxElement>{};
  const double scale = observation_scale(*display, kFindLongEdge, kFindTotalPixels);
  auto found = source.search(pid, filter, scale);
  if (!found) {
    pelto::log::get("computer_use/grounding")
        ->warn("[cu] find: AX search failed: {}", found.error().message());
    return std::vector<AxElement>{};
  }
  return std::move(*found);
}

pelto::async::Task<NodeResult<std::vector<AxElement>>> gui_capture_task(
    ElementFilter filter, std::optional<std::int32_t> pid, std::shared_ptr<const AxSource> source) {
  auto op = run_cu_task([filter = std::move(filter), pid, source = std::move(source)] {
    return gui_capture(filter, pid, *source);
  });
  co_return co_await std::move(op);
}

}  // namespace pelto::node_runtime::computer_use
