#pragma once
// The input-synthesis engine of the main display, as the computer-use tasks make one per
// task: built only when the main display can be captured, it knows the display's size in
// points, the pixels per point a test capture shows, and the keys it can press (named keys
// and single characters), and posts through the input face.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/display_services.hpp"
#include "platform/desktop/input.hpp"

namespace pelto::desktop {

class InputEngine {
 public:
  // The constructor's name, as the build-time log line names it.
  static constexpr std::string_view kConstructorName = "InputEngine::create";

  // "Failed to create CGImage from display" when the main display gives no image.
  static std::expected<InputEngine, std::string> create(std::shared_ptr<DisplayServices> displays,
                                                        std::shared_ptr<InputDevice> input);

  std::size_t width_points() const { return width_; }
  std::size_t height_points() const { return height_; }
  double pixels_per_point() const { return scale_; }
  // The key a name or a single character presses, as the input face names it.
  std::optional<std::string> key_for(std::string_view name) const;
  InputDevice& device() const { return *input_; }

 private:
  InputEngine() = default;
  std::shared_ptr<DisplayServices> displays_;
  std::shared_ptr<InputDevice> input_;
  std::size_t width_ = 0, height_ = 0;
  double scale_ = 1;
};

}  // namespace pelto::desktop
