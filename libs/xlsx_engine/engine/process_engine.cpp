#include "xlsx_engine/engine/process_engine.hpp"

#include "xlsx_engine/engine/handlers.hpp"

namespace xlsx_engine {

EngineState& engine_state() {
  static EngineState state;
  static const bool installed = (install_workbook_handlers(state), true);
  (void)installed;
  return state;
}

void end_open_sessions(std::chrono::milliseconds wait) { end_open_sessions(engine_state(), wait); }

std::expected<ReplyPieces, ReplyWriteError> xlsx_engine_request_pieces(std::string_view request) {
  return xlsx_engine_request_pieces(engine_state(), request);
}

}  // namespace xlsx_engine
