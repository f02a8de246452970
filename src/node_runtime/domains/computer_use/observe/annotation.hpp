#pragma once
// The annotated copy of an observation's screenshot: each element's bounds outlined in the
// colour of its source, with its ordinal on a label above it, so a vision model can name
// elements by number.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/observe/screenshot.hpp"
#include "node_runtime/node_error.hpp"
#include "platform/desktop/system/image_codec.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::size_t kMaxAnnotatedElements = 200;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};
// Writes the pixel when (x, y) lies on the image; any other point is ignored.
void put_pixel_clipped(desktop::RgbaImage& image, std::int64_t x, std::int64_t y, Rgba colour);

// True when `value` is an object whose member `key` is a number.
bool has_number_field(const nlohmann::json& value, std::string_view key);

struct AnnotatedScreenshot {
  std::string jpeg;
  std::string media_type = "image/jpeg";
  std::size_t element_count = 0;  // the elements considered, at most kMaxAnnotatedElements
};

// Where the elements' bounds land on the screenshot. They are screen points multiplied by
// `bounds_scale`; back in points they are placed through the surface the screenshot shows and
// the width it was encoded at, as redaction places secure fields, so a box is drawn where the
// screenshot shows its element whatever the display's size and scale. Without a surface the
// bounds are taken as the screenshot's pixels.
struct AnnotationPlacement {
  double bounds_scale = 1;
  CaptureSurface surface;
  std::uint32_t width = 0;  // the screenshot's, in pixels
};
AnnotationPlacement annotation_placement(const EncodedScreenshot& shot, double bounds_scale);

// Draws the first kMaxAnnotatedElements elements onto `image` and answers how many were
// considered.
std::size_t draw_annotations(desktop::RgbaImage& image, const nlohmann::json& elements,
                             const AnnotationPlacement& placement = {});

// Blocking. A screenshot that does not decode, or a copy that does not encode, comes back
// unchanged with an element count of 0.
AnnotatedScreenshot annotate_screenshot(const std::string& jpeg, const nlohmann::json& elements,
                                        const AnnotationPlacement& placement = {});
pelto::async::Task<NodeResult<AnnotatedScreenshot>> annotate_screenshot_task(
    std::string jpeg, nlohmann::json elements, AnnotationPlacement placement);

}  // namespace pelto::node_runtime::computer_use
