#include "node_runtime/gateway/invoke.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "common/async/deadline.hpp"
#include "common/async/race.hpp"
#include "common/async/reply_slot.hpp"
#include "common/async/strand.hpp"
#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/gateway_frames.hpp"
#include "node_runtime/gateway/session_link.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/rate_limiter.hpp"

namespace pelto::node_runtime {

namespace asio = boost::asio;
namespace async = pelto::async;

namespace {

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("node_runtime::invoke"); }

// Moved out of `object`, which the caller drops after reading it.
std::optional<std::string> take_string_member(nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

InvokeOutcome failed(const NodeError& error) { return {false, std::nullopt, error.wire_error()}; }

InvokeOutcome timed_out(std::uint64_t timeout_ms) {
  return {
      false, std::nullopt,
      nlohmann::json{{"code", "TIMEOUT"},
                     {"message", "Command timed out after " + std::to_string(timeout_ms) + "ms"}}};
}

InvokeOutcome aborted_by_gateway() {
  return {false, std::nullopt,
          nlohmann::json{{"code", "ABORTED"}, {"message", "node invoke cancelled by gateway"}}};
}

InvokeOutcome from_result(CommandResult result) {
  if (result) return {true, std::move(*result), std::nullopt};
  return failed(result.error());
}

// What the domain answered, and how long it took.
struct DomainAnswer {
  CommandResult result;
  std::chrono::steady_clock::duration elapsed{};
};

// Runs the domain as its own task, so that work it cannot abandon (a call on the blocking
// pool) never holds up the answer: giving up on it cancels the task, which ends once that
// work returns. The task holds the handler until then. A domain cancelled before it answered
// closes `answer`.
async::Task<void> run_domain(std::shared_ptr<CommandHandler> handler, InvokeRequest request,
                             async::CancellationToken token,
                             async::ReplySlot<DomainAnswer> answer) {
  struct CloseOnExit {
    async::ReplySlot<DomainAnswer> slot;
    ~CloseOnExit() { slot.close(); }
  } close_on_exit{answer};
  const auto started = std::chrono::steady_clock::now();
  CommandResult result;
  try {
    auto op = handler->handle(std::move(request), std::move(token));
    result = co_await std::move(op);
  } catch (...) {
    auto e = std::current_exception();
    // Only our own giving up cancels the domain; nobody waits for it any more.
    if (async::is_cancellation(e)) std::rethrow_exception(e);
    result = std::unexpected(NodeError::internal(async::describe_exception(e)));
  }
  answer.set({std::move(result), std::chrono::steady_clock::now() - started});
  // A task that never left the step it started in gets its end posted by co_spawn, which
  // wakes another thread only to finish it. Passing through the strand it runs on already
  // costs a call and counts as having left.
  auto through_strand = asio::dispatch(asio::use_awaitable);
  co_await std::move(through_strand);
}

enum class GiveUp { kDeadline, kCancelled };

// Ends when the deadline passes or the token fires, after letting the domain's current step
// end: a result that is ready by then still wins.
async::Task<GiveUp> give_up_on(async::CancellationToken token,
                               std::optional<async::Clock::time_point> deadline) {
  auto why = GiveUp::kCancelled;
  auto cancelled = token.cancelled();
  if (deadline) {
    auto bounded = async::with_deadline_at(std::move(cancelled), *deadline);
    if (!co_await std::move(bounded)) why = GiveUp::kDeadline;
  } else {
    co_await std::move(cancelled);
  }
  auto ex = co_await asio::this_coro::executor;
  auto step = asio::post(ex, asio::use_awaitable);
  co_await std::move(step);
  co_return why;
}

// Queues the line; the writer appends it off the runtime, so the answer never waits for the
// file, only for room in the queue.
async::Task<void> record_audit(AuditLogger& audit, const std::string& command,
                               const DomainAnswer& answer, nlohmann::json audit_params) {
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(answer.elapsed).count());
  std::optional<std::string> error;
  if (!answer.result) error = answer.result.error().display();
  try {
    auto record =
        audit.record(command, ms, error, std::move(audit_params), answer.result.has_value());
    co_await std::move(record);
  } catch (...) {
    logger()->warn("[audit] Failed to write audit line: {}",
                   async::describe_exception(std::current_exception()));
  }
}

// The deadline as a time point, or none when the clock cannot hold it.
std::optional<async::Clock::time_point> deadline_after(std::uint64_t timeout_ms) {
  const auto now = async::Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(async::Clock::time_point::max() - now);
  if (room.count() <= 0 || timeout_ms >= static_cast<std::uint64_t>(room.count())) {
    return std::nullopt;
  }
  return now + std::chrono::milliseconds(timeout_ms);
}

// The outcome as the gateway expects it: a response frame for the direct form, the request
// "node.invoke.result" for the event form.
async::Task<void> send_outcome(std::shared_ptr<SessionLink> link, std::string id,
                               std::string node_id, std::optional<std::string> frame_id,
                               InvokeOutcome outcome) {
  NodeResult<std::string> text;
  if (frame_id) {
    text = frame_to_json(
        GatewayRes{*frame_id, outcome.ok, std::move(outcome.payload), std::move(outcome.error)});
  } else {
    try {
      text = invoke_result_text(pelto::encoding::uuid_v4(), id, node_id, outcome);
    } catch (const std::exception& e) {
      text = std::unexpected(NodeError::serialization(e.what()));
    }
  }
  if (!text || !link) co_return;
  auto send = link->send_text(std::move(*text));
  if (auto sent = co_await std::move(send); !sent) {
    if (frame_id) {
      logger()->error("Failed to send invoke response: {}", sent.error());
    } else {
      logger()->error("Failed to send invoke result: {}", sent.error());
    }
  }
}

// Without a pending key (the connection's table was full, or an invocation of the same id
// still runs, which goes on) the invocation is refused rather than run.
async::Task<void> invoke_answer(
    InvokeSite site, InvokeRequest request, async::CancellationToken token,
    std::optional<std::expected<std::uint64_t, PendingInvokes::Refusal>> pending_key,
    std::optional<std::string> frame_id) {
  std::string id = request.id;
  std::string node_id = request.node_id;
  InvokeOutcome outcome;
  if (pending_key && !*pending_key) {
    outcome = failed(
        pending_key->error() == PendingInvokes::Refusal::InFlight
            ? NodeError::validation_failed(fmt::format(
                  "Invocation id '{}' is already in flight; the running invocation goes on", id))
            : NodeError::execution_failed(
                  fmt::format("Too many invocations in flight ({}); try again later",
                              site.pending->capacity())));
  } else {
    auto execute = invoke_execute(std::move(request), token, site.dispatcher);
    outcome = co_await std::move(execute);
  }

  auto send = send_outcome(site.link, std::move(id), std::move(node_id), std::move(frame_id),
                           std::move(outcome));
  co_await std::move(send);
  if (pending_key && *pending_key) site.pending->remove(**pending_key);
  if (site.after_invoke) {
    auto after = site.after_invoke();
    co_await std::move(after);
  }
}

void start_invoke(const InvokeSite& site, InvokeRequest request,
                  std::optional<std::string> frame_id) {
  async::CancellationToken token;
  std::optional<std::expected<std::uint64_t, PendingInvokes::Refusal>> key;
  if (site.pending) {
    key = site.pending->insert(request.id, token);
    if (!*key && key->error() == PendingInvokes::Refusal::InFlight) {
      logger()->warn("Invoke refused: id={} is already in flight", request.id);
    } else if (!*key) {
      logger()->warn("Invoke refused: {} invocations in flight", site.pending->capacity());
    }
  }
  // Nothing keeps a handle to the invocation: the gateway cancels it through its token. So it
  // starts on a strand of its own with no handle's state and no cancellation slot, which every
  // step it awaits would otherwise fill and clear again.
  asio::co_spawn(async::new_strand(site.executor),
                 invoke_answer(site, std::move(request), token, key, std::move(frame_id)),
                 [](const std::exception_ptr& e) {
                   if (e && !async::is_cancellation(e)) {
                     logger()->error("invoke task panicked: {}", async::describe_exception(e));
                   }
                 });
}

}  // namespace

InvokeRequest invoke_request_parse(nlohmann::json payload, std::string_view fallback_id) {
  InvokeRequest request;
  if (!payload.is_object()) {
    request.id = std::string(fallback_id);
    return request;
  }
  auto params_json = payload.find("paramsJSON");
  if (params_json != payload.end() && params_json->is_string()) {
    const auto& text = params_json->get_ref<const std::string&>();
    if (auto parsed = pelto::json::parse(text)) {
      request.params = pelto::json::to_nlohmann(*parsed);
      if (parsed->is_object() && parsed->members.size() != request.params.size()) {
        request.params_source = std::make_shared<const pelto::json::Value>(std::move(*parsed));
      }
    } else {
      // The text itself stays out of the log: params carry file contents, tokens and
      // passwords that the audit log masks too.
      logger()->error("InvokeRequest: invalid paramsJSON (len={}) — {}", text.size(),
                      parsed.error().message);
    }
  } else if (auto params = payload.find("params"); params != payload.end()) {
    request.params = std::move(*params);
  }

  if (auto id = payload.find("id"); id != payload.end()) {
    request.id =
        id->is_string() ? std::move(id->get_ref<std::string&>()) : std::string(fallback_id);
  } else {
    request.id = take_string_member(payload, "requestId").value_or(std::string(fallback_id));
  }
  request.node_id = take_string_member(payload, "nodeId").value_or("");
  request.command = take_string_member(payload, "command").value_or("");
  if (auto timeout = payload.find("timeoutMs"); timeout != payload.end()) {
    // Only an integer written as such counts: 1500.0, 1e3 and -1 fall back to the default.
    if (timeout->is_number_unsigned()) {
      request.timeout_ms = timeout->get<std::uint64_t>();
    } else if (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0) {
      request.timeout_ms = static_cast<std::uint64_t>(timeout->get<std::int64_t>());
    }
  }
  request.idempotency_key = take_string_member(payload, "idempotencyKey");
  return request;
}

async::Task<InvokeOutcome> invoke_execute(InvokeRequest request, async::CancellationToken token,
                                          std::shared_ptr<CommandDispatcher> dispatcher) {
  const std::uint64_t timeout_ms = request.timeout_ms.value_or(kDefaultInvokeTimeoutMs);
  const auto deadline = deadline_after(timeout_ms);
  if (token.is_cancelled()) co_return aborted_by_gateway();

  // The limits and the lookup finish without waiting, so their answer is ready
  // before any deadline or cancellation is looked at.
  if (dispatcher && dispatcher->rate_limiter()) {
    if (auto admitted = dispatcher->rate_limiter()->admit(domain_key(request.command)); !admitted) {
      co_return failed(admitted.error());
    }
  }
  auto handler = dispatcher ? dispatcher->find(request.command) : nullptr;
  if (!handler) co_return failed(NodeError::command_not_found(request.command));

  const auto& audit = dispatcher->audit_logger();
  nlohmann::json audit_params =
      audit ? redact_audit_params(request.command, request.params) : nlohmann::json();
  // Until the line is queued or the domain given up on, so a flush at the session's end
  // waits for it.
  AuditLogger::Hold audit_hold = audit ? audit->hold() : AuditLogger::Hold();
  std::string command = request.command;
  request.deadline = deadline;
  auto domain_token = token.child();  // also fires when the deadline gives up
  async::ReplySlot<DomainAnswer> answer;
  // On the invocation's strand: the domain's first step, which usually decides already, runs
  // before the deadline or the token is looked at.
  auto strand = co_await asio::this_coro::executor;
  // Started on this strand, not a strand of its own: giving up cancels it from here, and its
  // first step runs inside this call, as this task already runs on the strand.
  auto domain = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      strand, run_domain(std::move(handler), std::move(request), domain_token, answer),
      asio::bind_cancellation_slot(domain->slot(), [domain](const std::exception_ptr& e) {
        domain->slot().clear();
        if (e && !async::is_cancellation(e)) {
          logger()->error("invoke domain task panicked: {}", async::describe_exception(e));
        }
      }));
  // Most commands answer in that first step; only the others need the deadline and the
  // token watched, which costs more than the command itself. A step put off to the strand's
  // queue gets its turn before the watch starts.
  if (!answer.is_set()) {
    auto first_step = asio::post(strand, asio::use_awaitable);
    co_await std::move(first_step);
  }
  if (!answer.is_set()) {
    auto raced = async::race(answer.wait(), give_up_on(token, deadline));
    auto decided = co_await std::move(raced);
    if (decided.index() == 1 && !answer.is_set()) {
      domain->emit(asio::cancellation_type::terminal);
      domain_token.cancel();
      co_return std::get<1>(decided) == GiveUp::kDeadline ? timed_out(timeout_ms)
                                                          : aborted_by_gateway();
    }
  }
  // Set by now, or closed by a domain that ended without an answer.
  auto done = answer.try_take();
  if (!done) {
    auto settled = answer.take();
    done = co_await std::move(settled);
  }
  if (!done) co_return failed(NodeError::internal("no result"));
  if (audit) {
    auto record = record_audit(*audit, command, *done, std::move(audit_params));
    co_await std::move(record);
  }
  co_return from_result(std::move(done->result));
}

nlohmann::json invoke_result_params(std::string_view id, std::string_view node_id,
                                    const InvokeOutcome& outcome) {
  nlohmann::json params{
      {"id", std::string(id)}, {"nodeId", std::string(node_id)}, {"ok", outcome.ok}};
  if (outcome.payload) params["payloadJSON"] = pelto::json::dump(*outcome.payload);
  if (outcome.error) params["error"] = *outcome.error;
  return params;
}

std::string invoke_result_text(std::string_view frame_id, std::string_view id,
                               std::string_view node_id, const InvokeOutcome& outcome) {
  // Members in byte order, as every frame carries them.
  std::string payload = outcome.payload ? pelto::json::dump(*outcome.payload) : std::string();
  std::string text;
  // The escaper wants room for its worst case, six bytes a byte over its next 16 KiB.
  text.reserve(payload.size() + std::min<std::size_t>(payload.size(), 16 * 1024) * 6 +
               frame_id.size() * 6 + id.size() * 6 + node_id.size() * 6 + 256);
  text += R"({"id":)";
  pelto::json::append_string(text, frame_id);
  text += R"(,"method":"node.invoke.result","params":{)";
  if (outcome.error) {
    text += R"("error":)";
    text += pelto::json::dump(*outcome.error);
    text += ',';
  }
  text += R"("id":)";
  pelto::json::append_string(text, id);
  text += R"(,"nodeId":)";
  pelto::json::append_string(text, node_id);
  text += outcome.ok ? R"(,"ok":true)" : R"(,"ok":false)";
  if (outcome.payload) {
    text += R"(,"payloadJSON":)";
    pelto::json::append_string(text, payload);
  }
  text += R"(},"type":"req"})";
  return text;
}

void spawn_invoke(const InvokeSite& site, InvokeRequest request) {
  logger()->info("Invoke (event): {} (id={})", request.command, request.id);
  start_invoke(site, std::move(request), std::nullopt);
}

void spawn_direct_invoke(const InvokeSite& site, std::string frame_id, InvokeRequest request) {
  logger()->info("Invoke (direct): {}", request.command);
  start_invoke(site, std::move(request), std::move(frame_id));
}

void spawn_refused_invoke(const InvokeSite& site, std::optional<std::string> frame_id,
                          InvokeRequest request, NodeError error) {
  logger()->warn("Invoke refused (id={}): {}", request.id, error.message());
  (void)async::spawn(site.executor,
                     send_outcome(site.link, std::move(request.id), std::move(request.node_id),
                                  std::move(frame_id), failed(std::move(error))),
                     "invoke refused");
}

void cancel_invoke(PendingInvokes& pending, std::string_view id) {
  if (pending.cancel(id)) {
    logger()->info("Invoke cancel: id={}", id);
  } else {
    logger()->debug("Invoke cancel: id={} not pending (already finished)", id);
  }
}

}  // namespace pelto::node_runtime
