#pragma once
// The display face: the calls a display capture makes, shaped as the platform's display
// services answer them: the main display's id, the active list, a display's bounds and size
// in points, its mode's width in pixels, and an image of it. An image holds BGRA pixels in
// rows that may be padded beyond 4 x width; images, their data providers and the data copied
// out of them are retained objects whose count the desktop keeps, so a leak shows.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/faces/window_server.hpp"

namespace pelto::desktop {

using DisplayId = std::uint32_t;
using CgError = std::int32_t;
inline constexpr CgError kCGErrorSuccess = 0;
inline constexpr CgError kCGErrorFailure = 1000;
inline constexpr CgError kCGErrorIllegalArgument = 1001;

// What an image is made of. `pixels` holds `pixels_length` bytes when it is set; a copy of
// the data that fails, or gives no bytes, is how the platform's faults look.
struct DisplayImageBody {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_row = 0;
  std::uint32_t bits_per_pixel = 32;
  bool has_provider = true;
  bool copy_fails = false;
  bool null_bytes = false;
  std::string pixels;
};

// A retained reference: copies retain, destruction releases, and the count of references
// alive is kept by the desktop that made them.
template <class Tag>
class DisplayRef {
 public:
  DisplayRef() = default;
  DisplayRef(std::shared_ptr<std::atomic<std::int64_t>> counter,
             std::shared_ptr<const DisplayImageBody> body)
      : counter_(std::move(counter)), body_(std::move(body)) {
    if (body_) counter_->fetch_add(1);
  }
  DisplayRef(const DisplayRef& other) : DisplayRef(other.counter_, other.body_) {}
  DisplayRef(DisplayRef&& other) noexcept
      : counter_(std::move(other.counter_)), body_(std::move(other.body_)) {}
  DisplayRef& operator=(DisplayRef other) noexcept {
    std::swap(counter_, other.counter_);
    std::swap(body_, other.body_);
    return *this;
  }
  ~DisplayRef() { release(); }

  // Releases now; the reference is null afterwards.
  void release() {
    if (body_) counter_->fetch_sub(1);
    body_.reset();
  }
  bool is_null() const { return body_ == nullptr; }
  const DisplayImageBody& body() const { return *body_; }
  const std::shared_ptr<std::atomic<std::int64_t>>& counter() const { return counter_; }
  const std::shared_ptr<const DisplayImageBody>& shared_body() const { return body_; }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> counter_;
  std::shared_ptr<const DisplayImageBody> body_;
};

struct ImageTag;
struct ProviderTag;
struct DataTag;
using DisplayImageRef = DisplayRef<ImageTag>;
using DataProviderRef = DisplayRef<ProviderTag>;
using PixelDataRef = DisplayRef<DataTag>;

inline std::size_t image_width(const DisplayImageRef& image) { return image.body().width; }
inline std::size_t image_height(const DisplayImageRef& image) { return image.body().height; }
inline std::size_t image_bytes_per_row(const DisplayImageRef& image) {
  return image.body().bytes_per_row;
}
inline std::size_t image_bits_per_pixel(const DisplayImageRef& image) {
  return image.body().bits_per_pixel;
}
// Null when the image has no data provider.
inline DataProviderRef image_data_provider(const DisplayImageRef& image) {
  if (!image.body().has_provider) return {};
  return {image.counter(), image.shared_body()};
}
// Null when the copy fails.
inline PixelDataRef data_provider_copy_data(const DataProviderRef& provider) {
  if (provider.body().copy_fails) return {};
  return {provider.counter(), provider.shared_body()};
}
// May be null.
inline const char* data_bytes(const PixelDataRef& data) {
  return data.body().null_bytes ? nullptr : data.body().pixels.data();
}
inline std::size_t data_length(const PixelDataRef& data) { return data.body().pixels.size(); }

// A display's current mode: its width in points and in pixels.
struct DisplayMode {
  std::size_t width = 0;
  std::size_t pixel_width = 0;
};

class DisplayServices {
 public:
  virtual ~DisplayServices() = default;
  virtual DisplayId main_display_id() = 0;
  // At most `max` ids of the active displays, the main one first.
  virtual CgError active_display_list(std::uint32_t max, std::vector<DisplayId>& out) = 0;
  // How many displays are active (the list asked without a buffer).
  virtual CgError active_display_count(std::uint32_t& count) {
    std::vector<DisplayId> ids;
    const CgError error = active_display_list(UINT32_MAX, ids);
    count = static_cast<std::uint32_t>(ids.size());
    return error;
  }
  // The display's current mode; none when it has none.
  virtual std::optional<DisplayMode> display_copy_mode(DisplayId id) {
    const std::size_t pixels = display_mode_pixel_width(id);
    if (pixels == 0) return std::nullopt;
    return DisplayMode{display_pixels_wide(id), pixels};
  }
  // In points, with the main display's top-left corner at 0, 0; empty for an unknown id.
  virtual Rect display_bounds(DisplayId id) = 0;
  // The display's width and height in points.
  virtual std::size_t display_pixels_wide(DisplayId id) = 0;
  virtual std::size_t display_pixels_high(DisplayId id) = 0;
  // The width in pixels of the display's current mode; 0 when it has none.
  virtual std::size_t display_mode_pixel_width(DisplayId id) = 0;
  // Null for an unknown display, and for every display while screen capture is refused.
  virtual DisplayImageRef display_create_image(DisplayId id) = 0;
};

}  // namespace pelto::desktop
