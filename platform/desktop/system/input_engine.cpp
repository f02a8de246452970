#include "platform/desktop/system/input_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "common/clock/clock.hpp"

namespace pelto::desktop {

namespace {

using namespace std::chrono_literals;

struct KeyCode {
  std::string_view name;
  std::uint16_t code;
};

// The named keys of a Mac keyboard, the letters and digits at their ANSI positions and the
// punctuation a US layout types without a modifier.
constexpr KeyCode kKeyCodes[] = {
    {"return", 36},
    {"tab", 48},
    {"space", 49},
    {"delete", 51},
    {"escape", 53},
    {"command", 55},
    {"shift", 56},
    {"capslock", 57},
    {"option", 58},
    {"control", 59},
    {"rightcommand", 54},
    {"rightshift", 60},
    {"rightoption", 61},
    {"rightcontrol", 62},
    {"function", 63},
    {"f1", 122},
    {"f2", 120},
    {"f3", 99},
    {"f4", 118},
    {"f5", 96},
    {"f6", 97},
    {"f7", 98},
    {"f8", 100},
    {"f9", 101},
    {"f10", 109},
    {"f11", 103},
    {"f12", 111},
    {"f13", 105},
    {"f14", 107},
    {"f15", 113},
    {"f16", 106},
    {"f17", 64},
    {"f18", 79},
    {"f19", 80},
    {"f20", 90},
    {"volumeup", 72},
    {"volumedown", 73},
    {"mute", 74},
    {"home", 115},
    {"pageup", 116},
    {"forwarddelete", 117},
    {"end", 119},
    {"pagedown", 121},
    {"leftarrow", 123},
    {"rightarrow", 124},
    {"downarrow", 125},
    {"uparrow", 126},
    {"a", 0},
    {"s", 1},
    {"d", 2},
    {"f", 3},
    {"h", 4},
    {"g", 5},
    {"z", 6},
    {"x", 7},
    {"c", 8},
    {"v", 9},
    {"b", 11},
    {"q", 12},
    {"w", 13},
    {"e", 14},
    {"r", 15},
    {"y", 16},
    {"t", 17},
    {"1", 18},
    {"2", 19},
    {"3", 20},
    {"4", 21},
    {"6", 22},
    {"5", 23},
    {"=", 24},
    {"9", 25},
    {"7", 26},
    {"-", 27},
    {"8", 28},
    {"0", 29},
    {"]", 30},
    {"o", 31},
    {"u", 32},
    {"[", 33},
    {"i", 34},
    {"p", 35},
    {"l", 37},
    {"j", 38},
    {"'", 39},
    {"k", 40},
    {";", 41},
    {"\\", 42},
    {",", 43},
    {"/", 44},
    {"n", 45},
    {"m", 46},
    {".", 47},
    {"`", 50},
};

// The pause of a step of `steps` per second, in whole milliseconds.
std::chrono::milliseconds step_pause(float steps) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(1000.0f / steps));
}

}  // namespace

DesktopResult<InputEngine> InputEngine::create(std::shared_ptr<DisplayServices> displays,
                                               std::shared_ptr<InputDevice> input) {
  const DisplayId main = displays->main_display_id();
  // A test capture tells the pixels per point; without one the engine cannot place a click.
  DisplayImageRef probe = displays->display_create_image(main);
  if (probe.is_null())
    return std::unexpected(DesktopError::unavailable("Failed to create CGImage from display"));
  InputEngine engine;
  engine.width_ = displays->display_pixels_wide(main);
  engine.height_ = displays->display_pixels_high(main);
  if (engine.width_ > 0) {
    engine.scale_ = static_cast<double>(image_width(probe)) / static_cast<double>(engine.width_);
  }
  probe.release();
  engine.displays_ = std::move(displays);
  engine.input_ = std::move(input);
  return engine;
}

std::optional<std::uint16_t> InputEngine::key_code(std::string_view name) const {
  const auto* it = std::find_if(std::begin(kKeyCodes), std::end(kKeyCodes),
                                [&](const KeyCode& k) { return k.name == name; });
  if (it == std::end(kKeyCodes)) return std::nullopt;
  return it->code;
}

std::optional<std::string> InputEngine::key_for(std::string_view name) const {
  if (!key_code(name)) return std::nullopt;
  return std::string(name);
}

InputEngine::Result InputEngine::post_mouse(const EventSource& source, InputEvent::Type type,
                                            AxPoint at, std::uint32_t button,
                                            std::int64_t click_state, std::string_view failure) {
  auto event = input_->create_mouse_event(source, type, at, button);
  if (!event) return std::unexpected(DesktopError::failed(std::string(failure)));
  event->click_state = click_state;
  input_->post(*event);
  return {};
}

InputEngine::Result InputEngine::move_to(std::int32_t x, std::int32_t y) {
  if (x < 0 || y < 0 || static_cast<std::size_t>(x) > width_ ||
      static_cast<std::size_t>(y) > height_) {
    return std::unexpected(DesktopError::failed("Mouse move out of screen boundaries: (" +
                                                std::to_string(x) + ", " + std::to_string(y) +
                                                ")"));
  }
  const EventSource source = input_->create_event_source(EventSourceState::HidSystem);
  if (source.is_null())
    return std::unexpected(DesktopError::failed("Failed creating CGEventSource on mouse move"));
  return post_mouse(source, InputEvent::Type::MouseMoved,
                    {static_cast<double>(x), static_cast<double>(y)}, kMouseButtonLeft, 0,
                    "Failed creating CGevent for mouse move");
}

InputEngine::Result InputEngine::click(Button button) {
  const EventSource source = input_->create_event_source(EventSourceState::HidSystem);
  if (source.is_null())
    return std::unexpected(DesktopError::failed("Failed creating CGEventSource on mouse click"));
  const auto at = input_->pointer_location(source);
  if (!at) return std::unexpected(DesktopError::failed("Failed reading the mouse location"));
  const bool left = button == Button::Left;
  const std::uint32_t number = left ? kMouseButtonLeft : kMouseButtonRight;
  if (auto down = post_mouse(
          source, left ? InputEvent::Type::LeftMouseDown : InputEvent::Type::RightMouseDown, *at,
          number, 1, "Failed creating CGevent for mouse click down action");
      !down) {
    return down;
  }
  return post_mouse(source, left ? InputEvent::Type::LeftMouseUp : InputEvent::Type::RightMouseUp,
                    *at, number, 1, "Failed creating CGevent for mouse up click");
}

InputEngine::Result InputEngine::double_click() {
  if (auto first = click(Button::Left); !first) return first;
  clock::sleep_for(50ms);
  const EventSource source = input_->create_event_source(EventSourceState::HidSystem);
  if (source.is_null()) {
    return std::unexpected(
        DesktopError::failed("Failed creating CGEventSource on mouse double click"));
  }
  const auto at = input_->pointer_location(source);
  if (!at) return std::unexpected(DesktopError::failed("Failed reading the mouse location"));
  if (auto down = post_mouse(source, InputEvent::Type::LeftMouseDown, *at, kMouseButtonLeft, 2,
                             "Failed creating CGevent for mouse click down action");
      !down) {
    return down;
  }
  clock::sleep_for(10ms);
  auto up = post_mouse(source, InputEvent::Type::LeftMouseUp, *at, kMouseButtonLeft, 2,
                       "Failed creating CGevent for mouse up click");
  if (!up) return up;
  clock::sleep_for(50ms);
  return {};
}

InputEngine::Result InputEngine::scroll(Direction direction, std::uint32_t units) {
  const EventSource source = input_->create_event_source(EventSourceState::HidSystem);
  if (source.is_null())
    return std::unexpected(DesktopError::failed("Failed creating CGEventSource on scroll"));
  // Wheel 1 is vertical (positive up), wheel 2 horizontal (positive left).
  const auto lines = static_cast<std::int32_t>(std::min<std::uint32_t>(units, INT32_MAX));
  std::int32_t vertical = 0, horizontal = 0;
  switch (direction) {
    case Direction::Up:
      vertical = lines;
      break;
    case Direction::Down:
      vertical = -lines;
      break;
    case Direction::Left:
      horizontal = lines;
      break;
    case Direction::Right:
      horizontal = -lines;
      break;
  }
  auto event = input_->create_scroll_wheel_event(source, vertical, horizontal, 0);
  if (!event) return std::unexpected(DesktopError::failed("Failed creating CGEvent for scroll"));
  input_->post(*event);
  return {};
}

InputEngine::Result InputEngine::post_key(std::string_view name, bool down) {
  const auto code = key_code(name);
  if (!code)
    return std::unexpected(DesktopError::failed("Unknown key '" + std::string(name) + "'"));
  const EventSource source = input_->create_event_source(EventSourceState::HidSystem);
  if (source.is_null())
    return std::unexpected(DesktopError::failed("Failed creating CGEventSource on key event"));
  auto event = input_->create_keyboard_event(source, *code, down);
  if (!event) return std::unexpected(DesktopError::failed("Failed creating CGEvent for key event"));
  input_->post(*event);
  return {};
}

InputEngine::Result InputEngine::key_down(std::string_view name) { return post_key(name, true); }
InputEngine::Result InputEngine::key_up(std::string_view name) { return post_key(name, false); }

InputEngine::Result InputEngine::drag_to(std::int32_t x, std::int32_t y) {
  if (x < 0 || y < 0 || static_cast<std::size_t>(x) > width_ ||
      static_cast<std::size_t>(y) > height_) {
    return std::unexpected(DesktopError::failed("Drag Mouse out of screen boundaries"));
  }
  const EventSource source = input_->create_event_source(EventSourceState::HidSystem);
  if (source.is_null())
    return std::unexpected(DesktopError::failed("Failed creating CGEventSource on mouse drag"));
  const auto from = input_->pointer_location(source);
  if (!from) return std::unexpected(DesktopError::failed("Failed reading the mouse location"));
  const AxPoint end{static_cast<double>(x), static_cast<double>(y)};
  if (auto down = post_mouse(source, InputEvent::Type::LeftMouseDown, *from, kMouseButtonLeft, 1,
                             "Failed creating CGevent for mouse drag down action");
      !down) {
    return down;
  }
  clock::sleep_for(100ms);
  const float distance =
      std::hypot(static_cast<float>(end.x - from->x), static_cast<float>(end.y - from->y));
  const float steps = distance / 20.0f;
  const auto whole = static_cast<std::int64_t>(steps);
  for (std::int64_t i = 1; i <= whole; ++i) {
    const double t = static_cast<double>(i) / steps;
    const AxPoint at{from->x + t * (end.x - from->x), from->y + t * (end.y - from->y)};
    if (auto moved = post_mouse(source, InputEvent::Type::LeftMouseDragged, at, kMouseButtonLeft, 1,
                                "Failed creating CGevent for mouse drag");
        !moved) {
      return moved;
    }
    clock::sleep_for(step_pause(steps));
  }
  // The steps stop short of the end by up to one step; the drag ends where it was asked to.
  if (auto last = post_mouse(source, InputEvent::Type::LeftMouseDragged, end, kMouseButtonLeft, 1,
                             "Failed creating CGevent for mouse drag");
      !last) {
    return last;
  }
  auto up = post_mouse(source, InputEvent::Type::LeftMouseUp, end, kMouseButtonLeft, 1,
                       "Failed creating CGevent for mouse drag up action");
  if (!up) return up;
  clock::sleep_for(20ms);
  return {};
}

}  // namespace pelto::desktop
