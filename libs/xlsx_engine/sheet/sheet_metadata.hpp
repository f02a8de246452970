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
#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/package/row_pieces.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

inline constexpr std::uint64_t kOpenCellBudget = 2'000'000;

// `budget` is shared by all sheets of one open and drawn on in sheet order.
EngineResult<SheetMetadata> read_sheet_metadata(Archive& archive, std::string_view part_name,
                                                const ThemePalette& colours, std::uint64_t& budget);
// The same reading over a part already in memory.
EngineResult<SheetMetadata> read_sheet_metadata_text(std::string_view document,
                                                     const ThemePalette& colours,
                                                     std::uint64_t& budget);

// The same reading with every event of the part taken in turn, without the
// fast way over the cells: the reference the fast way is checked against.
EngineResult<SheetMetadata> read_sheet_metadata_events(std::string_view document,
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
// A large part's rows are counted in pieces on helpers of the engine's pool, with the same
// outcome. Test seam: the part size from which they are, and the bytes a piece holds.
struct SheetPartPieces {
  std::uint64_t from = kPiecesFrom;
  std::size_t bytes = kPieceBytes;
};
// `budget_used`, when given, is set when the outcome (a failure included)
// depended on the budget: only then can another budget change it.
EngineResult<SheetPartReading> read_sheet_part(Archive& archive, std::string_view part_name,
                                               const ThemePalette& colours, std::uint64_t& budget,
                                               bool* budget_used = nullptr,
                                               const SheetPartPieces& pieces = {});

// The worksheet's XML without its sheetData element, for the readers that
// parse the rest of the part as a tree.
EngineResult<std::string> copy_sheet_skeleton(Archive& archive, std::string_view part_name);
EngineResult<std::string> copy_sheet_skeleton_text(std::string_view document,
                                                   std::string_view part_name);

}  // namespace xlsx_engine
