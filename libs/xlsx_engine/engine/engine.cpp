#include "xlsx_engine/engine/engine.hpp"

#include <algorithm>
#include <new>
#include <thread>
#include <variant>

#include "xlsx_engine/recalc/recalc_cells.hpp"

namespace xlsx_engine {

namespace {

EngineResponse out_of_memory_response(std::string request_id) {
  return build_error_response(std::move(request_id),
                              EngineError::limit_exceeded(std::string(kOutOfMemoryMessage)));
}

std::optional<EngineResponse> answer_cancel(EngineState& state, const Request& request) {
  const auto& target = std::get<CancelCommand>(request.command).target_request_id;
  record_cancelled_request(state.cancelled, target);
  cancel_in_flight_request(state.in_flight, target);
  state.services->cancel_recalc(target);
  return build_ok_response(request.request_id, {{"cancelled", true}});
}

// As a guarded dispatch answers: memory running out is the request's limit, any other fault
// none (engine_panic).
std::optional<EngineResponse> run_recalc(EngineState& state, const Request& request) {
  try {
    return state.services->run_recalc_and_respond(request.request_id,
                                                  std::get<RecalcCellsCommand>(request.command));
  } catch (const std::bad_alloc&) {
    return out_of_memory_response(request.request_id);
  } catch (...) {
    return std::nullopt;
  }
}

void evict_closed_session_model(const RequestCommand& command, HandlerContext& context) {
  if (auto path = find_session_path(context.sessions, std::get<CloseCommand>(command).session_id)) {
    context.services.evict_recalc_cache_for_path(*path);
  }
}

// Before the save and whatever its outcome: the target's model is stale.
void queue_saved_target_eviction(const RequestCommand& command, HandlerContext& context) {
  context.services.queue_recalc_cache_eviction(std::get<SaveArchiveCommand>(command).target_path);
}

EngineResult<nlohmann::json> serve_convert_workbook(const RequestCommand& command,
                                                    HandlerContext& context) {
  const auto& convert = std::get<ConvertWorkbookCommand>(command);
  auto converted = context.services.handle_convert_workbook(convert.path, convert.target_path);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return nlohmann::json{{"cells", converted->cells}, {"sheets", converted->sheets}};
}

// A links command: the services' answer for the workbook at its path.
template <class Command,
          EngineResult<nlohmann::json> (ConversionServices::*Serve)(const std::string&)>
EngineResult<nlohmann::json> serve_links(const RequestCommand& command, HandlerContext& context) {
  return (context.services.*Serve)(std::get<Command>(command).path);
}

// What the engine itself decides and serves; the workbook commands' rows get their handlers
// when they are installed.
CommandTable engine_rows() {
  CommandTable rows;
  row_of<CancelCommand>(rows).lock_free = answer_cancel;
  row_of<RecalcCellsCommand>(rows).lock_free = run_recalc;
  row_of<OpenCommand>(rows).cancellable = true;
  row_of<FindCellsCommand>(rows).cancellable = true;
  row_of<CloseCommand>(rows).cache_hook = evict_closed_session_model;
  row_of<SaveArchiveCommand>(rows).cache_hook = queue_saved_target_eviction;
  row_of<ConvertWorkbookCommand>(rows).handler = serve_convert_workbook;
  row_of<UpdateExternalLinksCommand>(rows).handler =
      serve_links<UpdateExternalLinksCommand, &ConversionServices::update_external_links>;
  row_of<ReadExternalLinksCommand>(rows).handler =
      serve_links<ReadExternalLinksCommand, &ConversionServices::read_external_links>;
  row_of<ListExternalLinksCommand>(rows).handler =
      serve_links<ListExternalLinksCommand, &ConversionServices::list_external_links>;
  row_of<ReadExternalLinkUsageCommand>(rows).handler =
      serve_links<ReadExternalLinkUsageCommand, &ConversionServices::read_external_link_usage>;
  return rows;
}

// A fault inside becomes none (engine_panic), so no exception leaves the engine; memory
// running out is the request's limit, answered under its id, and the engine goes on.
std::optional<EngineResponse> guarded_dispatch(EngineState& state, const CommandRow& row,
                                               const Request& request, const CancelFlag& cancel) {
  try {
    HandlerContext context{state.sessions, *state.services, row.cancellable ? cancel : CancelFlag{},
                           std::nullopt, state.reply_budget};
    if (row.cache_hook) row.cache_hook(request.command, context);
    if (!row.handler) {
      return build_error_response(request.request_id,
                                  not_available_yet(command_name(request.command)));
    }
    auto result = row.handler(request.command, context);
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

EngineState::EngineState(std::unique_ptr<ConversionServices> s)
    : services(std::move(s)), commands(engine_rows()) {
  if (!services) services = std::make_unique<EngineConversionServices>();
}

void end_open_sessions(EngineState& state, std::chrono::milliseconds wait) {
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

  const CommandRow& row = state.commands[request->command.index()];
  if (row.lock_free && request->version == 1) {
    return as(row.lock_free(state, *request), state.reply_budget);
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
        outcome = guarded_dispatch(state, row, *request, flag);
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

std::expected<ReplyPieces, ReplyWriteError> xlsx_engine_request_pieces(EngineState& state,
                                                                       std::string_view text) {
  return request_reply(state, text, AsPieces{});
}

}  // namespace xlsx_engine
