#include "xlsx_engine/engine/engine.hpp"

#include <algorithm>
#include <new>
#include <thread>
#include <variant>

#include "xlsx_engine/engine/handlers.hpp"
#include "xlsx_engine/recalc/recalc_cells.hpp"

namespace xlsx_engine {

namespace {

nlohmann::json convert_workbook_result(const ConversionResult& r) {
  return nlohmann::json{{"cells", r.cells}, {"sheets", r.sheets}};
}

EngineResult<nlohmann::json> run_command(EngineState& state, const Request& request,
                                         HandlerContext& context) {
  const auto index = request.command.index();
  auto& services = *state.services;
  switch (index) {
    case command_position<CloseCommand>: {
      const auto& close = std::get<CloseCommand>(request.command);
      if (auto path = find_session_path(state.sessions, close.session_id)) {
        services.evict_recalc_cache_for_path(*path);
      }
      break;
    }
    case command_position<ConvertWorkbookCommand>: {
      const auto& cmd = std::get<ConvertWorkbookCommand>(request.command);
      auto converted = services.handle_convert_workbook(cmd.path, cmd.target_path);
      if (!converted) return std::unexpected(std::move(converted.error()));
      return convert_workbook_result(*converted);
    }
    case command_position<SaveArchiveCommand>:
      // Before the save and whatever its outcome: the target's model is stale.
      services.queue_recalc_cache_eviction(
          std::get<SaveArchiveCommand>(request.command).target_path);
      break;
    case command_position<UpdateExternalLinksCommand>:
      return services.update_external_links(
          std::get<UpdateExternalLinksCommand>(request.command).path);
    case command_position<ReadExternalLinksCommand>:
      return services.read_external_links(std::get<ReadExternalLinksCommand>(request.command).path);
    case command_position<ListExternalLinksCommand>:
      return services.list_external_links(std::get<ListExternalLinksCommand>(request.command).path);
    case command_position<ReadExternalLinkUsageCommand>:
      return services.read_external_link_usage(
          std::get<ReadExternalLinkUsageCommand>(request.command).path);
    default:
      break;
  }
  const auto& handler = state.handlers[index];
  if (!handler) return std::unexpected(not_available_yet(command_name(request.command)));
  return handler(request.command, context);
}

EngineResponse out_of_memory_response(std::string request_id) {
  return build_error_response(std::move(request_id),
                              EngineError::limit_exceeded(std::string(kOutOfMemoryMessage)));
}

// A fault inside becomes none (engine_panic), so no exception leaves the engine; memory
// running out is the request's limit, answered under its id, and the engine goes on.
std::optional<EngineResponse> guarded_dispatch(EngineState& state, const Request& request,
                                               const CancelFlag& cancel) {
  try {
    const auto index = request.command.index();
    HandlerContext context{
        state.sessions,
        (index == command_position<OpenCommand> || index == command_position<FindCellsCommand>)
            ? cancel
            : CancelFlag{},
        std::nullopt, state.reply_budget};
    auto result = run_command(state, request, context);
    if (!result) return build_error_response(request.request_id, result.error());
    if (context.result_text) {
      return build_ok_text_response(request.request_id, std::move(*context.result_text));
    }
    return build_ok_response(request.request_id, std::move(*result));
  } catch (const std::bad_alloc&) {
    return out_of_memory_response(request.request_id);
  } catch (...) {
    return std::nullopt;
  }
}

// The request becomes the one in flight, which a cancel may name; one cancelled before it came,
// or of a version this engine does not read, is answered at once. A response when the request is
// answered without running.
std::optional<EngineResponse> admit(EngineState& state, const Request& request) {
  CancelFlag flag;
  {
    std::lock_guard lock(state.in_flight.lock);
    state.in_flight.id = request.request_id;
    flag = state.in_flight.cancel_flag;
  }
  flag->store(false, std::memory_order_release);
  {
    std::lock_guard lock(state.cancelled.lock);
    auto& ids = state.cancelled.ids;
    auto it = std::find(ids.begin(), ids.end(), request.request_id);
    if (it != ids.end()) {
      ids.erase(it);
      return build_error_response(request.request_id, EngineError::cancelled());
    }
  }
  if (request.version != 1) {
    EngineResponse r;
    r.request_id = request.request_id;
    r.error = ErrorBody{"unsupported_version", std::string(kUnsupportedVersionMessage)};
    return r;
  }
  return std::nullopt;
}

}  // namespace

EngineState::EngineState(std::unique_ptr<ConversionServices> s) : services(std::move(s)) {
  if (!services) services = std::make_unique<EngineConversionServices>();
}

EngineState& engine_state() {
  static EngineState state;
  static const bool installed = (install_workbook_handlers(state), true);
  (void)installed;
  return state;
}

void end_open_sessions(std::chrono::milliseconds wait) {
  auto& state = engine_state();
  // A running open or find_cells stops at its next checkpoint.
  {
    std::lock_guard lock(state.in_flight.lock);
    state.in_flight.cancel_flag->store(true);
  }
  std::unique_lock lock(state.engine_lock, std::defer_lock);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto open = std::move(state.sessions.sessions);
  state.sessions.sessions.clear();
  state.sessions.order.clear();
  lock.unlock();
  for (auto& [id, session] : open) (void)shutdown_session(*session);
}

void record_cancelled_request(CancelledRequestQueue& queue, std::string id) {
  std::lock_guard lock(queue.lock);
  if (queue.ids.size() >= CancelledRequestQueue::kCapacity) queue.ids.pop_front();
  queue.ids.push_back(std::move(id));
}

void cancel_in_flight_request(InFlightRequest& in_flight, std::string_view id) {
  std::lock_guard lock(in_flight.lock);
  if (in_flight.id == id) in_flight.cancel_flag->store(true, std::memory_order_release);
}

namespace {

// The reply as text, or as the pieces it is written in.
struct AsText {
  std::expected<std::string, std::string> operator()(std::string text) const { return text; }
  std::expected<std::string, std::string> operator()(std::optional<EngineResponse>&& outcome,
                                                     std::size_t budget) const {
    return finish_engine_reply(std::move(outcome), budget);
  }
};

struct AsPieces {
  std::expected<ReplyPieces, ReplyWriteError> operator()(std::string text) const {
    return ReplyPieces{std::move(text)};
  }
  std::expected<ReplyPieces, ReplyWriteError> operator()(std::optional<EngineResponse>&& outcome,
                                                         std::size_t budget) const {
    return finish_engine_reply_pieces(std::move(outcome), budget);
  }
};

template <class As>
auto serve(EngineState& state, std::string_view text, As as) {
  auto request = deserialize_request(text);
  if (!request) {
    return as(
        error_reply_json("invalid_json", "Invalid sidecar request: " + request.error().message));
  }

  if (request->version == 1) {
    if (std::holds_alternative<CancelCommand>(request->command)) {
      const auto& target = std::get<CancelCommand>(request->command).target_request_id;
      record_cancelled_request(state.cancelled, target);
      cancel_in_flight_request(state.in_flight, target);
      state.services->cancel_recalc(target);
      return as(build_ok_response(request->request_id, {{"cancelled", true}}), kReplyByteBudget);
    }
    if (std::holds_alternative<RecalcCellsCommand>(request->command)) {
      std::optional<EngineResponse> outcome;
      try {
        outcome = state.services->run_recalc_and_respond(
            request->request_id, std::get<RecalcCellsCommand>(request->command));
      } catch (const std::bad_alloc&) {
        outcome = out_of_memory_response(request->request_id);
      } catch (...) {
        outcome.reset();
      }
      return as(std::move(outcome), state.reply_budget);
    }
  }

  std::optional<EngineResponse> outcome;
  {
    std::unique_lock lock(state.engine_lock);
    if (state.poisoned) {
      lock.unlock();
      return as(error_reply_json("engine_poisoned", kPoisonedMessage));
    }
    try {
      outcome = admit(state, *request);
      if (!outcome) {
        if (state.after_admission) state.after_admission(*request);
        CancelFlag flag;
        {
          std::lock_guard in_flight_lock(state.in_flight.lock);
          flag = state.in_flight.cancel_flag;
        }
        outcome = guarded_dispatch(state, *request, flag);
      }
    } catch (...) {
      // A fault outside the guarded run leaves the engine in an unknown state.
      state.poisoned = true;
      outcome.reset();
    }
  }
  return as(std::move(outcome), state.reply_budget);
}

}  // namespace

template <class As>
auto request_reply(EngineState& state, std::string_view text, As as) {
  try {
    return serve(state, text, as);
  } catch (const std::bad_alloc&) {
    // Reading the request itself ran out: there is no id to answer under.
    return as(error_reply_json("limit_exceeded", kOutOfMemoryMessage));
  } catch (...) {
    // Reading and the lock-free commands hold no engine lock: nothing to poison.
    return as(error_reply_json("engine_panic", kPanicMessage));
  }
}

std::expected<std::string, std::string> xlsx_engine_request(EngineState& state,
                                                            std::string_view text) {
  return request_reply(state, text, AsText{});
}

std::expected<std::string, std::string> xlsx_engine_request(std::string_view request) {
  return xlsx_engine_request(engine_state(), request);
}

std::expected<ReplyPieces, ReplyWriteError> xlsx_engine_request_pieces(EngineState& state,
                                                                       std::string_view text) {
  return request_reply(state, text, AsPieces{});
}

std::expected<ReplyPieces, ReplyWriteError> xlsx_engine_request_pieces(std::string_view request) {
  return xlsx_engine_request_pieces(engine_state(), request);
}

}  // namespace xlsx_engine
