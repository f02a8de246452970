#include "platform/desktop/input_engine.hpp"

#include <algorithm>
#include <array>

namespace pelto::desktop {

namespace {

// The named keys of a Mac keyboard; characters stand for themselves.
constexpr std::array<std::string_view, 47> kNamedKeys = {"return",
                                                         "tab",
                                                         "space",
                                                         "delete",
                                                         "escape",
                                                         "command",
                                                         "shift",
                                                         "capslock",
                                                         "option",
                                                         "control",
                                                         "rightcommand",
                                                         "rightshift",
                                                         "rightoption",
                                                         "rightcontrol",
                                                         "function",
                                                         "f1",
                                                         "f2",
                                                         "f3",
                                                         "f4",
                                                         "f5",
                                                         "f6",
                                                         "f7",
                                                         "f8",
                                                         "f9",
                                                         "f10",
                                                         "f11",
                                                         "f12",
                                                         "f13",
                                                         "f14",
                                                         "f15",
                                                         "f16",
                                                         "f17",
                                                         "f18",
                                                         "f19",
                                                         "f20",
                                                         "volumeup",
                                                         "volumedown",
                                                         "mute",
                                                         "home",
                                                         "pageup",
                                                         "forwarddelete",
                                                         "end",
                                                         "pagedown",
                                                         "leftarrow",
                                                         "rightarrow",
                                                         "downarrow",
                                                         "uparrow"};

}  // namespace

std::expected<InputEngine, std::string> InputEngine::create(
    std::shared_ptr<DisplayServices> displays, std::shared_ptr<InputDevice> input) {
  const DisplayId main = displays->main_display_id();
  // A test capture tells the pixels per point; without one the engine cannot place a click.
  DisplayImageRef probe = displays->display_create_image(main);
  if (probe.is_null()) return std::unexpected("Failed to create CGImage from display");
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

std::optional<std::string> InputEngine::key_for(std::string_view name) const {
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) > 0x20 &&
      static_cast<unsigned char>(name[0]) < 0x7f) {
    return std::string(name);
  }
  if (std::find(kNamedKeys.begin(), kNamedKeys.end(), name) != kNamedKeys.end()) {
    return std::string(name);
  }
  return std::nullopt;
}

}  // namespace pelto::desktop
