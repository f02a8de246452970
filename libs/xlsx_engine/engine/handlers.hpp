#pragma once
// Puts the handlers of the workbook commands (the session's, the index's and the package's:
// open, close, read_range, find_cells, save_archive, archive_manifest and the like) in their
// rows of the request road's table.

#include "xlsx_engine/engine/engine.hpp"

namespace xlsx_engine {

void install_workbook_handlers(EngineState& state);

}  // namespace xlsx_engine
