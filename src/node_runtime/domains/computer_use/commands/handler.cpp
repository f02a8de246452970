#include "node_runtime/domains/computer_use/commands/handler.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include "common/async/blocking.hpp"
#include "common/async/cancellation_token.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace pelto::node_runtime::computer_use {

namespace async = pelto::async;
using nlohmann::json;

namespace {

auto logger() { return pelto::log::get("node_runtime::computer_use"); }

std::uint64_t ms_between(async::Clock::time_point start, async::Clock::time_point end) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// When the invocation's token fired, once it has.
class StopMark {
 public:
  explicit StopMark(const async::CancellationToken& token)
      : at_(std::make_shared<Shared>()), watch_(token.on_cancel([at = at_] {
          std::lock_guard lock(at->mu);
          if (!at->when) at->when = async::Clock::now();
        })) {}
  // The instant the token fired, when that was before `done`.
  std::optional<async::Clock::time_point> before(async::Clock::time_point done) const {
    std::lock_guard lock(at_->mu);
    if (at_->when && *at_->when <= done) return at_->when;
    return std::nullopt;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::optional<async::Clock::time_point> when;
  };
  std::shared_ptr<Shared> at_;
  async::CancelCallback watch_;
};

// The answer of a command its token stopped at `at`: the deadline's once that had passed, else
// the gateway's cancel.
NodeError stopped_error(const InvokeRequest& request, std::string_view command,
                        async::Clock::time_point at) {
  if (request.deadline && at >= *request.deadline) {
    return NodeError::timeout(fmt::format("Command timed out after {}ms",
                                          request.timeout_ms.value_or(kDefaultInvokeTimeoutMs)));
  }
  return detail::cancelled_answer(command).error();
}

// The gate over the desktop as it is now, the adapter made on the blocking pool since the first
// look builds the desktop.
async::Task<NodeResult<CuGatePass>> pass_gate(std::shared_ptr<CuDomain> domain, CuAction action) {
  auto look = run_cu_task([]() -> NodeResult<std::shared_ptr<const tendril::InputAdapter>> {
    auto adapter = tendril::macos::live_adapter();
    return adapter ? std::shared_ptr<const tendril::InputAdapter>(std::move(*adapter)) : nullptr;
  });
  auto input = co_await std::move(look);
  if (!input) co_return std::unexpected(input.error());
  auto gate = std::make_shared<CuGate>();
  gate->broker = domain->broker;
  gate->state = domain->approvals;
  gate->input = std::move(*input);
  gate->reference_pid = domain->reference_pid;
  auto decide = cu_gate(std::move(gate), std::move(action));
  co_return co_await std::move(decide);
}

// Appends the step's line on the blocking pool; a failure is warned about, at most once a
// minute, and changes nothing else.
async::Task<void> record_step(std::shared_ptr<CuDomain> domain, std::string line) {
  const auto now = domain->wall_clock();
  std::optional<std::string> failure;
  try {
    auto write = async::run_blocking(async::BlockingKind::AuditWrite,
                                     [dir = domain->data_dir, now, line = std::move(line)] {
                                       return append_cu_audit_line(dir, now, line);
                                     });
    failure = co_await std::move(write);
  } catch (...) {
    failure = async::describe_exception(std::current_exception());
  }
  if (failure && domain->audit_warnings.should_warn(std::chrono::steady_clock::now())) {
    logger()->warn("[cu] computer-use audit line not written: {}", *failure);
  }
}

}  // namespace

const CuRow* CuTable::find(std::string_view command) const {
  for (const auto& row : rows_) {
    if (row.name() == command) return &row;
  }
  return nullptr;
}

std::vector<std::string> CuTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.emplace_back(row.name());
  return out;
}

async::Task<CommandResult> ComputerUseHandler::handle(InvokeRequest request,
                                                      async::CancellationToken token) {
  const auto start = async::Clock::now();
  const CuRow* row = table_.find(request.command);
  logger()->info("[cu] {} (id={}, read_only={})", request.command, request.id,
                 row && row->gate() == CuClass::ReadOnly);
  if (!row) co_return std::unexpected(NodeError::command_not_found(request.command));
  const std::string command(row->name());
  const std::string action = command.starts_with("cu_") ? command.substr(3) : command;
  const bool gated = row->gate() == CuClass::Gated;

  // Read once, here: the gate, the user and acting all take this request. A gated one that
  // could not run is refused before anyone is asked, and nothing is recorded for it.
  auto ready = row->read(MethodParams(request.params, request.params_source.get()));
  if (!ready) co_return std::unexpected(ready.error());
  std::optional<bool> auto_approved;
  std::optional<CuGatePass> passed_gate;
  if (gated) {
    auto gate = pass_gate(domain_, *ready->action);
    auto raced_gate = async::run_until_cancelled(token, std::move(gate));
    auto passed = co_await std::move(raced_gate);
    // Stopped or refused inside the gate: nothing reached the desktop, nothing is recorded,
    // also when the stop had to wait for the gate's own blocking work to end.
    if (!passed || token.is_cancelled()) co_return detail::cancelled_answer(command);
    if (!*passed) co_return std::unexpected(passed->error());
    auto_approved = (*passed)->auto_approved;
    passed_gate = std::move(**passed);
  }

  // Acting is given what the gate decided on, so each input can be checked against it.
  CuCall call{{row->name(), request.timeout_ms, token, request.node_id},
              passed_gate ? passed_gate->targets : CuTargets{}};
  auto op = ready->run(domain_, std::move(call));
  const StopMark stop(token);
  std::optional<CommandResult> finished;
  try {
    // Work already on the blocking pool runs to its end first; what it answers then is
    // discarded when the token fired before.
    auto raced = async::run_until_cancelled(token, std::move(op));
    auto ran = co_await std::move(raced);
    if (ran) finished = std::move(*ran);
  } catch (...) {
    // The runtime gave up on the invocation and stopped this task with it.
    if (!async::is_cancellation(std::current_exception())) throw;
  }
  auto end = async::Clock::now();
  const auto stopped = stop.before(end);
  if (stopped) end = *stopped;
  CommandResult result = stopped || !finished
                             ? CommandResult(std::unexpected(stopped_error(request, command, end)))
                             : std::move(*finished);
  const std::uint64_t ms = ms_between(start, end);
  if (result) {
    logger()->info("[cu] {} completed in {}ms (id={})", command, ms, request.id);
  } else {
    logger()->warn("[cu] {} failed in {}ms (id={}): {}", command, ms, request.id,
                   result.error().display());
  }
  if (!gated) co_return result;

  // Input may already have gone out, so a step stopped after the gate is recorded too; the
  // stop must not cancel its own record.
  co_await async::asio::this_coro::reset_cancellation_state();
  const CuAction& record = *ready->action;
  std::optional<std::pair<double, double>> point;
  if (record.point) point = std::pair{record.point->x, record.point->y};
  const CuStep step{domain_->steps.fetch_add(1) + 1, command, action, ms, auto_approved,
                    passed_gate->description,        point};
  const auto event = cu_step_event(step, record.notes, result);
  if (domain_->app) (void)domain_->app->emit(std::string(kStepEvent), event);
  auto recording = record_step(domain_, cu_audit_line(event));
  co_await std::move(recording);
  co_return result;
}

}  // namespace pelto::node_runtime::computer_use
