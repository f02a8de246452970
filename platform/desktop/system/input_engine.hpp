#pragma once
// The input-synthesis engine of the main display, as the computer-use tasks make one per
// task: built only when the main display can be captured, it knows the display's size in
// points, the pixels per point a test capture shows, and the keys it can press (named keys
// and single characters), and posts through the input face. Its operations move the pointer
// within the display, click, double-click, scroll, press and release keys and drag; each makes
// its own event source, so each fails on its own when the system refuses one, and its pauses
// sleep on the common clock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/faces/desktop_error.hpp"
#include "platform/desktop/faces/display_services.hpp"
#include "platform/desktop/faces/input.hpp"

namespace pelto::desktop {

class InputEngine {
 public:
  // The constructor's name, as the build-time log line names it.
  static constexpr std::string_view kConstructorName = "InputEngine::create";

  // "Failed to create CGImage from display" (Unavailable) when the main display gives no image.
  static DesktopResult<InputEngine> create(std::shared_ptr<DisplayServices> displays,
                                           std::shared_ptr<InputDevice> input);

  std::size_t width_points() const { return width_; }
  std::size_t height_points() const { return height_; }
  double pixels_per_point() const { return scale_; }
  // The key a name or a single character presses, as the input face names it.
  std::optional<std::string> key_for(std::string_view name) const;
  // Its virtual key code.
  std::optional<std::uint16_t> key_code(std::string_view name) const;
  InputDevice& device() const { return *input_; }

  enum class Button : std::uint8_t { Left, Right };
  enum class Direction : std::uint8_t { Up, Down, Left, Right };
  // An operation fails (Failed) with what it failed on, in the words the tasks pass on.
  using Result = DesktopResult<void>;

  // Out of bounds past the display's width or height (the edges themselves are on it).
  Result move_to(std::int32_t x, std::int32_t y);
  // A press and release where the pointer is.
  Result click(Button button);
  // A left click, 50 ms, a press and release 10 ms apart counted as the second click, 50 ms.
  Result double_click();
  // `units` lines in the direction where the pointer is.
  Result scroll(Direction direction, std::uint32_t units);
  Result key_down(std::string_view name);
  Result key_up(std::string_view name);
  // Presses the left button where the pointer is, waits 100 ms, moves in 20-point steps over
  // about a second, ends with a drag event at the end point and releases there.
  Result drag_to(std::int32_t x, std::int32_t y);

 private:
  InputEngine() = default;
  Result post_mouse(const EventSource& source, InputEvent::Type type, AxPoint at,
                    std::uint32_t button, std::int64_t click_state, std::string_view failure);
  Result post_key(std::string_view name, bool down);
  std::shared_ptr<DisplayServices> displays_;
  std::shared_ptr<InputDevice> input_;
  std::size_t width_ = 0, height_ = 0;
  double scale_ = 1;
};

}  // namespace pelto::desktop
