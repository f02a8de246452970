#pragma once
// The agent cursor's look: colours, size, the click ripple, the target highlight and optional
// pointer images, with the JSON form that control messages carry and the checks every style
// passes before it reaches the overlay process.

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "tendril/core/model/cursor_overlay.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

// Red, green and blue in 0 to 1.
using OverlayColor = std::array<double, 3>;
// "#rrggbb", "rrggbb", "#rgb" or "rgb" in either letter case; nothing for any other text.
std::optional<OverlayColor> parse_overlay_color(std::string_view text);

// INVALID_ARGS with the first failing check's message; the record is left as it is.
AdapterResult<void> validate_cursor_image(const CursorImage& image);
AdapterResult<void> validate_cursor_overlay_style(const CursorOverlayStyle& style);

// Strict readers: a member they do not name is refused, every listed member but an image's
// `path` may be absent and takes its default.
pelto::json::Result<CursorImage> read_cursor_image(const pelto::json::Value& v);
pelto::json::Result<CursorImages> read_cursor_images(const pelto::json::Value& v);
pelto::json::Result<CursorOverlayStyle> read_cursor_overlay_style(const pelto::json::Value& v);

// The control messages' form: fill only when set, rim, accent, size, ripple, highlight, then the
// images only when there is one (an image's hotspot only when it is not the origin).
nlohmann::ordered_json cursor_image_json(const CursorImage& image);
nlohmann::ordered_json cursor_overlay_style_json(const CursorOverlayStyle& style);

}  // namespace tendril
