#pragma once
// The sheet-level facts of the open reply, streamed from a worksheet part
// without keeping its cells: extent, cell counts, sizes, column widths, view
// flags, frozen panes, zoom, tab colour and outline settings. Large sheets
// with a believable dimension spend a cell-scan budget shared by the whole
// workbook instead of being read to the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/engine/engine_error.hpp"
#include "xlsx_engine/model/sheet_records.hpp"

namespace xlsx_engine {

class Archive;

inline constexpr std::uint64_t kOpenCellBudget = 2'000'000;

struct SheetMetadata {
  // Present together: the scan reached its end.
  std::optional<std::uint64_t> stored_cell_count;
  std::optional<std::uint64_t> value_cell_count;
  std::optional<std::uint64_t> value_row_count;
  std::optional<std::uint64_t> value_column_count;
  std::optional<double> default_row_height;
  std::optional<double> default_column_width;
  std::optional<double> base_column_width;
  std::optional<FreezeInfo> freeze;
  std::vector<ColumnWidthInfo> column_widths;
  std::optional<std::string> tab_color;
  std::uint64_t row_count = 1;
  std::uint64_t column_count = 1;
  std::optional<std::uint16_t> zoom_scale;
  bool default_row_height_fixed = false;
  bool show_grid_lines = true;
  bool show_formulas = false;
  bool show_row_col_headers = true;
  bool right_to_left = false;
  bool outline_summary_below = true;
  bool outline_summary_right = true;
  std::uint8_t outline_level_row = 0;
  std::uint8_t outline_level_col = 0;
  friend bool operator==(const SheetMetadata&, const SheetMetadata&) = default;
};

// `budget` is shared by all sheets of one open and drawn on in sheet order.
EngineResult<SheetMetadata> read_sheet_metadata(Archive& archive, std::string_view part_name,
                                                const ThemePalette& colours, std::uint64_t& budget);
// The same reading over a part already in memory.
EngineResult<SheetMetadata> read_sheet_metadata_text(std::string_view document,
                                                     const ThemePalette& colours,
                                                     std::uint64_t& budget);

// Both readings of a worksheet part in one pass over it: the metadata (an
// error here fails the whole read) and the skeleton (its own outcome, since
// the metadata may have stopped before the fault). The same results and
// errors as the two readers run one after the other.
struct SheetPartReading {
  std::uint64_t declared_size = 0;  // the part's uncompressed size as the archive states it
  SheetMetadata metadata;
  EngineResult<std::string> skeleton;
};
EngineResult<SheetPartReading> read_sheet_part(Archive& archive, std::string_view part_name,
                                               const ThemePalette& colours, std::uint64_t& budget);

// Copies the metadata into the sheet's record.
void apply_sheet_metadata(const SheetMetadata& metadata, SheetInfo& sheet);

// The worksheet's XML without its sheetData element, for the readers that
// parse the rest of the part as a tree.
EngineResult<std::string> copy_sheet_skeleton(Archive& archive, std::string_view part_name);
EngineResult<std::string> copy_sheet_skeleton_text(std::string_view document,
                                                   std::string_view part_name);

}  // namespace xlsx_engine
