#pragma once
// The overlay page of the region selection, one of the application's embedded pages: it shows
// its monitor's frozen image, lets the user drag out a region, and submits the region's PNG (or
// cancels with Escape) through the selection commands.

#include "platform/framework/assets.hpp"

namespace pelto::app::screenshot {

// Adds "screenshot-selection.html" and its script to the application's assets.
void install_overlay_page(framework::AssetStore& assets);

}  // namespace pelto::app::screenshot
