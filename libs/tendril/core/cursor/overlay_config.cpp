#include "tendril/core/cursor/overlay_config.hpp"

#include <array>

namespace tendril {

pelto::json::Result<CursorOverlayConfig> read_cursor_overlay_config(const pelto::json::Value& v) {
  using pelto::json::field;
  using C = CursorOverlayConfig;
  static const std::array<pelto::json::Field<C>, 6> kFields = {
      field("enabled", &C::enabled).defaulted(),
      field("label", &C::label).defaulted(),
      field("max_words", &C::max_words).defaulted(),
      field("style", &C::style, read_cursor_overlay_style).defaulted(),
      field("multi_agent", &C::multi_agent).defaulted(),
      field("motion", &C::motion, read_cursor_motion_profile).defaulted(),
  };
  return pelto::json::read_strict_record(v, "struct CursorOverlayConfig", kFields);
}

}  // namespace tendril
