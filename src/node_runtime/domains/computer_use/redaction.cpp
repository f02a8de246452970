#include "node_runtime/domains/computer_use/redaction.hpp"

#include <algorithm>
#include <cmath>

namespace pelto::node_runtime::computer_use {

namespace {

constexpr int kRedactionQuality = 75;
constexpr std::int64_t kMargin = 2;

NodeError redaction_failed(std::string_view why) {
  return NodeError::execution_failed("Screenshot redaction failed: " + std::string(why));
}

std::int64_t round_px(double v) {
  return static_cast<std::int64_t>(std::round(std::clamp(v, -1e15, 1e15)));
}

void blank(desktop::RgbaImage& image, const ScreenRect& rect) {
  const std::int64_t right = round_px(rect.right), bottom = round_px(rect.bottom);
  if (bottom + kMargin < 0 || right + kMargin < 0) return;
  const std::int64_t w = image.width, h = image.height;
  const std::int64_t x0 = std::clamp<std::int64_t>(round_px(rect.left) - kMargin, 0, w);
  const std::int64_t x1 = std::min(right + kMargin, w);
  const std::int64_t y0 = std::clamp<std::int64_t>(round_px(rect.top) - kMargin, 0, h);
  const std::int64_t y1 = std::min(bottom + kMargin, h);
  static constexpr char kBlack[4] = {0, 0, 0, static_cast<char>(0xff)};
  for (std::int64_t y = y0; y < y1; ++y) {
    char* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
    for (std::int64_t x = x0; x < x1; ++x) std::copy_n(kBlack, 4, row + x * 4);
  }
}

}  // namespace

ScreenRect to_screenshot_pixels(const ScreenRect& points, const EncodedScreenshot& shot) {
  const CaptureSurface& s = shot.surface;
  const double factor = shot.width / s.width;
  return {(points.left - s.x) * factor, (points.top - s.y) * factor, (points.right - s.x) * factor,
          (points.bottom - s.y) * factor};
}

NodeError unplaceable_secure_field() {
  return redaction_failed("a secure field cannot be placed on a screenshot without a surface");
}

NodeResult<std::string> redact_screenshot(std::string_view jpeg,
                                          const std::vector<ScreenRect>& rects,
                                          const JpegEncoder& encode) {
  auto image = desktop::decode_image(jpeg);
  if (!image) return std::unexpected(redaction_failed(image.error()));
  for (const ScreenRect& rect : rects) blank(*image, rect);
  auto encoded = encode(*image, kRedactionQuality);
  if (!encoded) return std::unexpected(redaction_failed(encoded.error()));
  return std::move(*encoded);
}

pelto::async::Task<NodeResult<EncodedScreenshot>> redact_rects(EncodedScreenshot shot,
                                                               std::vector<ScreenRect> rects,
                                                               JpegEncoder encode) {
  if (rects.empty()) co_return shot;
  auto task =
      run_cu_task([jpeg = std::move(shot.jpeg), rects = std::move(rects),
                   encode = std::move(encode)] { return redact_screenshot(jpeg, rects, encode); });
  auto redacted = co_await std::move(task);
  if (!redacted) co_return std::unexpected(redacted.error());
  shot.jpeg = std::move(*redacted);
  co_return shot;
}

pelto::async::Task<NodeResult<EncodedScreenshot>> failed_redaction(NodeError error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace pelto::node_runtime::computer_use
