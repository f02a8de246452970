#pragma once
// The pointer's two image slots (0: the arrow state, 1: the pointing state over a click
// target): each a PNG file read strictly and cached by the file's identity (device, inode,
// size, modification time), fitted around its hotspot inside the pointer window and
// rasterised at the window's backing scale; the selected slot is shown in place of the vector
// arrow, with a delayed return to slot 0 that any later selection cancels.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/scene/overlay_plane.hpp"

namespace tendril::macos::overlay_renderer {

namespace ov = pelto::desktop::overlay;

inline constexpr std::int64_t kMaxPointerImageBytes = 2'097'152;
inline constexpr std::uint32_t kMaxPointerImagePixels = 1'024;

// The PNG signature, an "IHDR" chunk first, and a width and height of 1 to 1,024 pixels.
bool is_acceptable_png(std::string_view data);

// Configures a slot: its path (none clears it) and hotspot, forgetting what was loaded. False
// for a slot other than 0 or 1 and for a path that is not UTF-8.
bool configure_pointer_image(int slot, const char* path, double hotspot_x, double hotspot_y);

// The pointer window's content layer and the pointer (arrow) layer an image is shown against;
// `size` is the style's scale and `backing_scale` the window's.
struct PointerTarget {
  ov::Window& window;
  ov::Layer& pointer;
  double size = 1;
  double backing_scale = 1;
};

// Shows the selected slot's image, or slot 0's when slot 1 cannot be placed, or the arrow.
void apply_pointer_image(const PointerTarget& target);
// Counts a selection; a change of slot applies it.
void select_pointer_image(const PointerTarget& target, int slot);
// With slot 1 selected: slot 0 again after `delay` seconds on the main queue, unless a
// selection comes first or the window or layer is gone by then. `size` and `backing_scale`
// are read again when it runs.
void release_pointer_image(std::weak_ptr<ov::Window> window, std::weak_ptr<ov::Layer> pointer,
                           double delay, double (*size)(), double (*backing_scale)());

// For the frame record: the selected slot, what is shown and how often a file was read.
nlohmann::json pointer_image_record();

}  // namespace tendril::macos::overlay_renderer
