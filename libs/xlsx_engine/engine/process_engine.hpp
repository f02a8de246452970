#pragma once
// The process's one engine, as the application's front end and its exit use it: the workbook
// handlers installed once, requests served on it, its sessions ended at exit.

#include <chrono>
#include <expected>
#include <string_view>

#include "xlsx_engine/engine/engine.hpp"

namespace xlsx_engine {

// The process-wide state behind the front-end command.
EngineState& engine_state();

// Shuts down every open session of the process-wide state, as discarding the state would:
// the process leaves without running its destructors, and each session's index folder
// (hundreds of megabytes for a large sheet) would stay in the temporary directory. A request
// still holding the engine after `wait` keeps its sessions.
void end_open_sessions(std::chrono::milliseconds wait);

// xlsx_engine_request_pieces on the process-wide state.
std::expected<ReplyPieces, ReplyWriteError> xlsx_engine_request_pieces(std::string_view request);

}  // namespace xlsx_engine
