#pragma once
// The request road: read, look the command's row up, answer cancel and recalc_cells without
// the engine lock, admit everything else under it, dispatch, and write the reply.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "xlsx_engine/convert/conversion_services.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/reply/response.hpp"
#include "xlsx_engine/request/request.hpp"
#include "xlsx_engine/session/session.hpp"

namespace xlsx_engine {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct CancelledRequestQueue {
  static constexpr std::size_t kCapacity = 256;
  std::mutex lock;
  std::deque<std::string> ids;
};

struct InFlightRequest {
  std::mutex lock;
  std::string id;  // of the request admitted last; not cleared when it ends
  CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

// What a command handler may touch. `cancel` is set only for the rows that stop at checkpoints.
struct HandlerContext {
  SessionRegistry& sessions;
  ConversionServices& services;
  CancelFlag cancel;
  // A handler whose result is large may write the result's text here itself
  // (the exact bytes the JSON writer would give); its returned value is then
  // not used.
  std::optional<std::string> result_text;
  // The most bytes the result may hold; a handler that builds a large result stops there.
  std::size_t reply_budget = kReplyByteBudget;
};

// A command's handler followed by its result builder: the result value.
using CommandHandler =
    std::function<EngineResult<nlohmann::json>(const RequestCommand&, HandlerContext&)>;

struct EngineState;

// All the road decides for one command.
struct CommandRow {
  // Answers a version-1 request itself, before admission and without the engine lock: a cancel
  // must reach the request that holds the lock, and a recalculation takes a lock of its own.
  // Null for the commands admitted under the lock.
  std::optional<EngineResponse> (*lock_free)(EngineState&, const Request&) = nullptr;
  // Runs before the handler, whatever its outcome: what the cached formula models must drop.
  void (*cache_hook)(const RequestCommand&, HandlerContext&) = nullptr;
  // The handler stops at checkpoints, so it gets the cancel flag of the request in flight.
  bool cancellable = false;
  // Empty: the command is not available yet.
  CommandHandler handler;
};

// By command position.
using CommandTable = std::array<CommandRow, kCommandCount>;

template <class Command>
CommandRow& row_of(CommandTable& table) {
  return table[command_position<Command>];
}

struct EngineState {
  explicit EngineState(std::unique_ptr<ConversionServices> services = nullptr);

  CancelledRequestQueue cancelled;
  InFlightRequest in_flight;

  // Guards the session registry; the poisoned mark is read and set under it.
  std::mutex engine_lock;
  bool poisoned = false;
  SessionRegistry sessions;

  std::unique_ptr<ConversionServices> services;
  // The one dispatch: the engine's own rows from the start (cancel, recalc_cells, conversion and
  // links served, the cache hooks and checkpoints of the others); the workbook commands get
  // their handlers from install_workbook_handlers.
  CommandTable commands;
  // Called after admission inside the locked section, outside the guarded
  // dispatch; a diagnostic seam (a fault here poisons the engine).
  std::function<void(const Request&)> after_admission;
  // The byte budget of every reply's result (a test seam).
  std::size_t reply_budget = kReplyByteBudget;
};

// Shuts down every open session of `state`, as discarding the state would. A request still
// holding the engine after `wait` keeps its sessions.
void end_open_sessions(EngineState& state, std::chrono::milliseconds wait);

void record_cancelled_request(CancelledRequestQueue& queue, std::string id);
void cancel_in_flight_request(InFlightRequest& in_flight, std::string_view id);

// The reply text, or the failure text when the reply cannot be written.
std::expected<std::string, std::string> xlsx_engine_request(EngineState& state,
                                                            std::string_view request);
// The same reply as the pieces it was written in, for a caller that writes it out as it stands
// rather than in one buffer.
std::expected<ReplyPieces, ReplyWriteError> xlsx_engine_request_pieces(EngineState& state,
                                                                       std::string_view request);

}  // namespace xlsx_engine
