#pragma once
// The cells of a worksheet that show a picture inside the cell: by a vm
// index into the rich-value pictures, or by a DISPIMG formula naming a
// picture of xl/cellimages.xml.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/parts/cell_images.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

inline constexpr std::size_t kCellPicturesPerSheet = 500;

// The picture name of a top-level DISPIMG("name", ...) call: at least two
// arguments, the first a double-quoted text; none for anything else.
std::optional<std::string_view> match_dispimg_formula(std::string_view formula);

// Streams the worksheet part only when either map has an entry. `counter`
// numbers the ids "cell-image-N" across the workbook and rises once per
// listed cell.
EngineResult<std::vector<CellImageInfo>> read_dispimg_cells(Archive& archive,
                                                            std::string_view worksheet_part,
                                                            const RichValuePictureMap& rich_values,
                                                            const CellImageMap& cell_images,
                                                            std::uint64_t& counter);

}  // namespace xlsx_engine
