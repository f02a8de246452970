#include "node_runtime/domains/computer_use/observe/annotation.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "node_runtime/domains/computer_use/observe/redaction.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

using nlohmann::json;

constexpr int kAnnotationQuality = 75;
constexpr std::int64_t kLabelHeight = 11;

// 5 x 7 digits; bit 4 is the leftmost column.
constexpr std::array<std::array<std::uint8_t, 7>, 10> kDigits = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},
    {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
}};

// Half away from zero; far-off values are held where they cannot overflow.
std::int64_t round_px(double v) {
  return static_cast<std::int64_t>(std::round(std::clamp(v, -1e15, 1e15)));
}

double number_or_zero(const json& bounds, const char* key) {
  const auto it = bounds.find(key);
  return it != bounds.end() && it->is_number() ? it->get<double>() : 0.0;
}

Rgba outline_colour(const json& element, std::size_t position) {
  const auto source = element.find("source");
  // Both arms are views: with "" as one, the other became a temporary copy the view outlived.
  const std::string_view kind = source != element.end() && source->is_string()
                                    ? std::string_view(source->get_ref<const std::string&>())
                                    : std::string_view();
  if (kind == "ocr") return {240, 200, 60, 220};
  if (kind == "vision") return {200, 60, 200, 220};
  if (kind == "accessibility") {
    const auto k = static_cast<std::uint8_t>(((37 * position) % 256) / 8);
    return {40, static_cast<std::uint8_t>(200 + k), 80, 220};
  }
  return {90, 130, 230, 220};
}

// Each channel times 0.7, rounded down, as 367010 / 2^19.
std::uint8_t darken(std::uint8_t c) { return static_cast<std::uint8_t>((c * 367010u) >> 19); }

// The element's box in the screenshot's pixels.
ScreenRect placed(double x, double y, double w, double h, const AnnotationPlacement& placement) {
  const double s = placement.bounds_scale;
  if (!(placement.surface.width > 0) || !(s > 0)) return {x, y, x + w, y + h};
  EncodedScreenshot shown;
  shown.width = placement.width;
  shown.surface = placement.surface;
  return to_screenshot_pixels({x / s, y / s, (x + w) / s, (y + h) / s}, shown);
}

void draw_element(desktop::RgbaImage& image, const json& element, std::size_t position,
                  const AnnotationPlacement& placement) {
  if (!element.is_object()) return;
  const auto bounds = element.find("bounds");
  if (bounds == element.end() || !bounds->is_object()) return;
  const double w = number_or_zero(*bounds, "width"), h = number_or_zero(*bounds, "height");
  if (!(w > 0 && h > 0)) return;
  const ScreenRect box =
      placed(number_or_zero(*bounds, "x"), number_or_zero(*bounds, "y"), w, h, placement);
  const Rgba colour = outline_colour(element, position);
  const std::int64_t max_x = image.width - 1, max_y = image.height - 1;
  const std::int64_t x0 = std::clamp<std::int64_t>(round_px(box.left), 0, max_x);
  const std::int64_t x1 = std::clamp<std::int64_t>(round_px(box.right), 0, max_x);
  const std::int64_t y0 = std::clamp<std::int64_t>(round_px(box.top), 0, max_y);
  const std::int64_t y1 = std::clamp<std::int64_t>(round_px(box.bottom), 0, max_y);
  if (x0 < x1 && y0 < y1) {
    for (std::int64_t c = x0; c <= x1; ++c) {
      put_pixel_clipped(image, c, y0, colour);
      put_pixel_clipped(image, c, y1, colour);
      put_pixel_clipped(image, c, y0 + 1, colour);
      put_pixel_clipped(image, c, y1 - 1, colour);
    }
    for (std::int64_t r = y0; r <= y1; ++r) {
      put_pixel_clipped(image, x0, r, colour);
      put_pixel_clipped(image, x1, r, colour);
      put_pixel_clipped(image, x0 + 1, r, colour);
      put_pixel_clipped(image, x1 - 1, r, colour);
    }
  }

  const std::string text = std::to_string(position + 1);
  const Rgba label{darken(colour.r), darken(colour.g), darken(colour.b), 255};
  const std::int64_t left = round_px(box.left);
  const std::int64_t top = std::max<std::int64_t>(round_px(box.top) - kLabelHeight, 0);
  const auto width = static_cast<std::int64_t>(6 * text.size() + 3);
  for (std::int64_t r = top; r < top + kLabelHeight; ++r) {
    for (std::int64_t c = left; c < left + width; ++c) put_pixel_clipped(image, c, r, label);
  }
  const Rgba white{255, 255, 255, 255};
  for (std::size_t m = 0; m < text.size(); ++m) {
    const auto& rows = kDigits[static_cast<std::size_t>(text[m] - '0')];
    const std::int64_t column = left + 2 + 6 * static_cast<std::int64_t>(m);
    for (std::int64_t r = 0; r < 7; ++r) {
      for (std::int64_t c = 0; c < 5; ++c) {
        if (rows[static_cast<std::size_t>(r)] & (0x10 >> c)) {
          put_pixel_clipped(image, column + c, top + 2 + r, white);
        }
      }
    }
  }
}

}  // namespace

AnnotationPlacement annotation_placement(const EncodedScreenshot& shot, double bounds_scale) {
  return {bounds_scale, shot.surface, shot.width};
}

std::size_t draw_annotations(desktop::RgbaImage& image, const json& elements,
                             const AnnotationPlacement& placement) {
  const std::size_t n = elements.is_array() ? elements.size() : 0;
  const std::size_t count = std::min(n, kMaxAnnotatedElements);
  for (std::size_t i = 0; i < count; ++i) draw_element(image, elements[i], i, placement);
  return count;
}

AnnotatedScreenshot annotate_screenshot(const std::string& jpeg, const json& elements,
                                        const AnnotationPlacement& placement) {
  auto unchanged = [&] { return AnnotatedScreenshot{jpeg, "image/jpeg", 0}; };
  auto image = desktop::decode_image(jpeg);
  if (!image) return unchanged();
  const std::size_t count = draw_annotations(*image, elements, placement);
  auto encoded = desktop::encode_jpeg(*image, kAnnotationQuality);
  if (!encoded) return unchanged();
  return {std::move(*encoded), "image/jpeg", count};
}

pelto::async::Task<NodeResult<AnnotatedScreenshot>> annotate_screenshot_task(
    std::string jpeg, json elements, AnnotationPlacement placement) {
  auto task = run_cu_task([jpeg = std::move(jpeg), elements = std::move(elements),
                           placement]() -> NodeResult<AnnotatedScreenshot> {
    return annotate_screenshot(jpeg, elements, placement);
  });
  co_return co_await std::move(task);
}

void put_pixel_clipped(desktop::RgbaImage& image, std::int64_t x, std::int64_t y, Rgba colour) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  char* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  p[0] = static_cast<char>(colour.r);
  p[1] = static_cast<char>(colour.g);
  p[2] = static_cast<char>(colour.b);
  p[3] = static_cast<char>(colour.a);
}

bool has_number_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_number();
}

}  // namespace pelto::node_runtime::computer_use
