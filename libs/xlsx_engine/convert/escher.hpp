#pragma once
// Pictures of xls workbooks: the OfficeArt picture store of the drawing
// group and each sheet's picture shapes, turned into a drawing part.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/convert/xlsx_writer.hpp"

namespace xlsx_engine {

struct EscherRecord {
  std::string_view body;  // cut at the end of the run
  std::uint16_t ver_instance = 0;
  std::uint16_t record_type = 0;
};

struct StoredPicture {
  enum class Kind { Png, Jpeg, Other } kind = Kind::Other;
  std::string bytes;
};

struct PictureAnchor {
  std::uint16_t col_left = 0, dx_left = 0, row_top = 0, dy_top = 0;
  std::uint16_t col_right = 0, dx_right = 0, row_bottom = 0, dy_bottom = 0;
  std::uint32_t blip = 0;  // 1-based store index
};

std::vector<EscherRecord> split_escher_records(std::string_view bytes);
// The accepted entries of every picture store in the drawing group, in order.
std::vector<StoredPicture> collect_blip_stores(std::string_view drawing_group);
void collect_picture_anchors(const EscherRecord& record, std::vector<PictureAnchor>& anchors);

// A sheet's row heights by row, in twips (the first record of a row wins).
using RowHeights = std::map<std::uint32_t, std::uint16_t>;

// The drawing of one sheet, or none when it shows no PNG or JPEG picture.
// `media_names` maps store indexes to media names across the workbook, so a
// picture on several sheets is stored once.
std::optional<SheetDrawing> build_sheet_drawing(std::string_view sheet_drawing,
                                                const std::vector<StoredPicture>& store,
                                                std::map<std::uint32_t, std::string>& media_names,
                                                const std::vector<ColumnInfo>& columns,
                                                const RowHeights& rows);

}  // namespace xlsx_engine
