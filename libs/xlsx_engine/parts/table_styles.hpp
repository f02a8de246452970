#pragma once
// Differential formats and the workbook's custom table styles, resolved into
// the fills, font colours and borders a table of that style shows.

#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/model/workbook_records.hpp"

namespace xlsx_engine {

class Archive;

using CustomTableStyleMap = std::map<std::string, TableStyleColors>;

// One dxf element; alignment and protection are not read.
CellStyle read_dxf(const pugi::xml_node& dxf, const ThemePalette& palette);

// The tableStyle elements of xl/styles.xml, streamed a second time. Never
// fails: an unreadable part gives an empty map and malformed XML keeps the
// styles finished before it.
CustomTableStyleMap read_dxfs_and_table_styles(Archive& archive,
                                               const std::vector<CellStyle>& dxf_styles);
CustomTableStyleMap parse_table_styles(std::string_view text,
                                       const std::vector<CellStyle>& dxf_styles);

}  // namespace xlsx_engine
