#pragma once
// Puts the session and package commands (open, close, archive_manifest,
// read_entries, scan_entries) on the request road.

#include "xlsx_engine/engine/engine.hpp"

namespace xlsx_engine {

void install_workbook_handlers(EngineState& state);

}  // namespace xlsx_engine
