#pragma once
// The embedded OLE objects of a worksheet: its oleObject elements, merged by
// shape number and completed from the sheet's legacy VML drawing (anchor,
// preview image, fill and stroke colours).

#include <cstdint>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xlsx_engine/model/visual_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

struct VmlObject {
  std::string prog_id;
  std::optional<std::string> media_path;
  std::optional<std::string> stroke_color;
  std::optional<std::string> fill_color;
  std::optional<DrawingAnchor> anchor;
  std::uint32_t shape_id = 0;
};

// "#" + shapetype id -> (filled, stroked), each unset when not given.
using VmlShapeTypeDefaults =
    std::map<std::string, std::pair<std::optional<bool>, std::optional<bool>>>;

// In the order their shape numbers first occur; none without "oleObject" in the text.
EngineResult<std::vector<VmlObject>> read_vml_objects(Archive& archive, std::string_view skeleton,
                                                      std::string_view worksheet_part);
VmlShapeTypeDefaults read_vml_shapetypes(const pugi::xml_node& document);
// A seven-byte "#rrggbb" before the first space, upper-cased; the default otherwise.
std::string normalize_vml_color(std::optional<std::string_view> value, std::string_view fallback);
// false/0/f, true/1/t after trimming; the fallback for anything else.
std::optional<bool> read_vml_bool(std::optional<std::string_view> value,
                                  std::optional<bool> fallback);

}  // namespace xlsx_engine
