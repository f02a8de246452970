#include "node_runtime/invoke/invoke.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>

#include "common/async/reply_slot.hpp"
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

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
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

// Who decided the invocation: the domain finishing, or the deadline or cancellation
// giving up on it.
enum class RaceState { kRunning, kFinished, kAbandoned };

// One invocation's domain run and what may give up on it. The domain, the deadline
// and the cancellation watch all run on the invocation's strand, so everything here
// except `decided` is touched only there and needs no lock. Being one strand costs no
// abandonment power: a domain that never yields would hold up a watcher on any strand
// just the same, since a ready result must be let through first.
struct DomainRace {
  DomainRace(async::Executor strand, async::CancellationToken domain_token_in,
             std::uint64_t timeout_ms_in)
      : timer(std::move(strand)),
        domain_token(std::move(domain_token_in)),
        timeout_ms(timeout_ms_in) {}

  async::Executor strand() { return timer.get_executor(); }

  RaceState state = RaceState::kRunning;
  async::ReplySlot<InvokeOutcome> decided;  // set once, by the side that decided
  asio::steady_timer timer;
  bool timer_armed = false;
  asio::cancellation_signal domain_signal;
  bool domain_running = true;
  asio::cancellation_signal watch_signal;
  bool watch_running = false;
  async::CancellationToken domain_token;  // also fires when the deadline gives up
  std::uint64_t timeout_ms;
};

// Calls off the deadline and the cancellation watch.
void stop_watching(DomainRace& race) {
  if (race.timer_armed) {
    race.timer_armed = false;
    race.timer.cancel();
  }
  if (race.watch_running) {
    race.watch_running = false;
    race.watch_signal.emit(asio::cancellation_type::terminal);
  }
}

void give_up(const std::shared_ptr<DomainRace>& race, bool deadline_passed) {
  // Let the domain's current step end first: a result that is ready by then wins
  // over a deadline or cancellation that has just come.
  asio::post(race->strand(), [race, deadline_passed] {
    if (race->state != RaceState::kRunning) return;
    race->state = RaceState::kAbandoned;
    stop_watching(*race);
    race->domain_token.cancel();
    if (race->domain_running) {
      race->domain_running = false;
      race->domain_signal.emit(asio::cancellation_type::terminal);
    }
    race->decided.set(deadline_passed ? timed_out(race->timeout_ms) : aborted_by_gateway());
  });
}

async::Task<void> run_domain(std::shared_ptr<DomainRace> race,
                             std::shared_ptr<CommandHandler> handler, InvokeRequest request,
                             std::shared_ptr<AuditLogger> audit, nlohmann::json audit_params) {
  const std::string command = request.command;
  const auto started = std::chrono::steady_clock::now();
  CommandResult result = std::unexpected(NodeError::internal("no result"));
  try {
    auto op = handler->handle(std::move(request), race->domain_token);
    result = co_await std::move(op);
  } catch (...) {
    // Our own abandonment cancels the domain; nobody waits for it any more.
    if (race->state != RaceState::kRunning) co_return;
    result =
        std::unexpected(NodeError::internal(async::describe_exception(std::current_exception())));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (race->state != RaceState::kRunning) co_return;
  race->state = RaceState::kFinished;
  stop_watching(*race);
  if (audit) {
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    std::optional<std::string> error;
    if (!result) error = result.error().display();
    try {
      auto write =
          audit->write(command, ms, std::move(error), std::move(audit_params), result.has_value());
      (void)co_await std::move(write);
    } catch (...) {
      logger()->warn("[audit] Failed to write audit line: {}",
                     async::describe_exception(std::current_exception()));
    }
  }
  race->decided.set(from_result(std::move(result)));
}

// Starts the deadline and the cancellation watch, unless the domain already decided
// in its first step (most commands answer without waiting).
void watch_domain(const std::shared_ptr<DomainRace>& race, async::CancellationToken token,
                  std::optional<async::Clock::time_point> deadline) {
  if (race->state != RaceState::kRunning) return;
  if (deadline) {
    race->timer.expires_at(*deadline);
    race->timer_armed = true;
    race->timer.async_wait([race](const boost::system::error_code& ec) {
      // A deadline already due when it was called off still arrives without an error.
      if (ec || !race->timer_armed) return;
      race->timer_armed = false;
      give_up(race, true);
    });
  }
  race->watch_running = true;
  auto on_end = [race](const std::exception_ptr& e) {
    race->watch_signal.slot().clear();
    if (!race->watch_running) return;  // called off
    race->watch_running = false;
    if (e) {
      // The deadline, and domains that watch the token themselves, still end the invocation.
      logger()->error("Invoke cancel watch failed: {}", async::describe_exception(e));
      return;
    }
    give_up(race, false);
  };
  auto cancelled = token.cancelled();
  asio::co_spawn(race->strand(), std::move(cancelled),
                 asio::bind_cancellation_slot(race->watch_signal.slot(), std::move(on_end)));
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

// Without a pending key (the connection's table was full) the invocation is refused
// rather than run.
async::Task<void> invoke_answer(InvokeSite site, InvokeRequest request,
                                async::CancellationToken token,
                                std::optional<std::uint64_t> pending_key,
                                std::optional<std::string> frame_id) {
  const std::string id = request.id;
  const std::string node_id = request.node_id;
  InvokeOutcome outcome;
  if (site.pending && !pending_key) {
    outcome = failed(NodeError::execution_failed(fmt::format(
        "Too many invocations in flight ({}); try again later", site.pending->capacity())));
  } else {
    auto execute = invoke_execute(std::move(request), token, site.dispatcher);
    outcome = co_await std::move(execute);
  }

  NodeResult<std::string> text;
  if (frame_id) {
    text = frame_to_json(
        GatewayRes{*frame_id, outcome.ok, std::move(outcome.payload), std::move(outcome.error)});
  } else {
    text = frame_to_json(GatewayReq{pelto::encoding::uuid_v4(), "node.invoke.result",
                                    invoke_result_params(id, node_id, outcome)});
  }
  if (text && site.link) {
    auto send = site.link->send_text(std::move(*text));
    if (auto sent = co_await std::move(send); !sent) {
      if (frame_id) {
        logger()->error("Failed to send invoke response: {}", sent.error());
      } else {
        logger()->error("Failed to send invoke result: {}", sent.error());
      }
    }
  }
  if (pending_key) site.pending->remove(*pending_key);
  if (site.after_invoke) {
    auto after = site.after_invoke();
    co_await std::move(after);
  }
}

void start_invoke(const InvokeSite& site, InvokeRequest request,
                  std::optional<std::string> frame_id) {
  async::CancellationToken token;
  std::optional<std::uint64_t> key;
  if (site.pending) {
    key = site.pending->insert(request.id, token);
    if (!key) logger()->warn("Invoke refused: {} invocations in flight", site.pending->capacity());
  }
  (void)async::spawn(site.executor,
                     invoke_answer(site, std::move(request), token, key, std::move(frame_id)),
                     "invoke");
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
    request.id = id->is_string() ? id->get<std::string>() : std::string(fallback_id);
  } else {
    request.id = string_member(payload, "requestId").value_or(std::string(fallback_id));
  }
  request.node_id = string_member(payload, "nodeId").value_or("");
  request.command = string_member(payload, "command").value_or("");
  if (auto timeout = payload.find("timeoutMs"); timeout != payload.end()) {
    // Only an integer written as such counts: 1500.0, 1e3 and -1 fall back to the default.
    if (timeout->is_number_unsigned()) {
      request.timeout_ms = timeout->get<std::uint64_t>();
    } else if (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0) {
      request.timeout_ms = static_cast<std::uint64_t>(timeout->get<std::int64_t>());
    }
  }
  request.idempotency_key = string_member(payload, "idempotencyKey");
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

  auto audit = dispatcher->audit_logger();
  nlohmann::json audit_params = audit ? redact_audit_value(request.params) : nlohmann::json();
  auto strand = co_await asio::this_coro::executor;
  auto race = std::make_shared<DomainRace>(strand, token.child(), timeout_ms);
  auto domain = run_domain(race, std::move(handler), std::move(request), std::move(audit),
                           std::move(audit_params));
  auto on_end = [race](const std::exception_ptr& e) {
    race->domain_signal.slot().clear();
    race->domain_running = false;
    if (e && !async::is_cancellation(e)) {
      logger()->error("invoke domain task panicked: {}", async::describe_exception(e));
    }
    // Whatever ended the domain without a decision still answers.
    if (race->state == RaceState::kRunning) {
      race->state = RaceState::kFinished;
      stop_watching(*race);
      race->decided.set(
          failed(NodeError::internal(e ? async::describe_exception(e) : std::string("no result"))));
    }
  };
  asio::co_spawn(strand, std::move(domain),
                 asio::bind_cancellation_slot(race->domain_signal.slot(), std::move(on_end)));
  // Queued behind the domain's first step, which usually decides already.
  asio::post(strand, [race, token, deadline] { watch_domain(race, token, deadline); });
  auto wait = race->decided.wait();
  auto outcome = co_await std::move(wait);
  if (!outcome) co_return failed(NodeError::internal("invocation outcome lost"));
  co_return std::move(*outcome);
}

nlohmann::json invoke_result_params(std::string_view id, std::string_view node_id,
                                    const InvokeOutcome& outcome) {
  nlohmann::json params{
      {"id", std::string(id)}, {"nodeId", std::string(node_id)}, {"ok", outcome.ok}};
  if (outcome.payload) params["payloadJSON"] = pelto::json::dump(*outcome.payload);
  if (outcome.error) params["error"] = *outcome.error;
  return params;
}

void spawn_invoke(const InvokeSite& site, InvokeRequest request) {
  logger()->info("Invoke (event): {} (id={})", request.command, request.id);
  start_invoke(site, std::move(request), std::nullopt);
}

void spawn_direct_invoke(const InvokeSite& site, std::string frame_id, InvokeRequest request) {
  logger()->info("Invoke (direct): {}", request.command);
  start_invoke(site, std::move(request), std::move(frame_id));
}

void cancel_invoke(PendingInvokes& pending, std::string_view id) {
  if (pending.cancel(id)) {
    logger()->info("Invoke cancel: id={}", id);
  } else {
    logger()->debug("Invoke cancel: id={} not pending (already finished)", id);
  }
}

}  // namespace pelto::node_runtime
