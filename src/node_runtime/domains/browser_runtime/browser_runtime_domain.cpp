#include "node_runtime/domains/browser_runtime/browser_runtime_domain.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "common/async/race.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/browser_runtime/hub.hpp"
#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::browser_runtime {

using nlohmann::json;
namespace async = pelto::async;

namespace {

constexpr std::string_view kCancelledText = "browser.runtime cancelled";
constexpr std::string_view kNoAnswer = "the browser did not answer in time";
constexpr std::string_view kKeepsDisconnecting =
    "the browser extension keeps disconnecting; the call may or may not have run";

NodeError cancelled() { return NodeError::cancelled(std::string(kCancelledText)); }

// `op` unless the token fires first; the token is looked at before the result.
template <class T>
async::Task<std::optional<T>> unless_cancelled(async::CancellationToken token, async::Task<T> op) {
  if (token.is_cancelled()) co_return std::nullopt;
  bool aborted = false;
  std::optional<T> value;
  try {
    auto raced = async::race(std::move(op), token.cancelled());
    auto r = co_await std::move(raced);
    if (r.index() == 0) value = std::move(std::get<0>(r));
  } catch (...) {
    // The invocation itself was stopped.
    if (!async::is_cancellation(std::current_exception())) throw;
    aborted = true;
  }
  if (aborted || token.is_cancelled()) co_return std::nullopt;
  co_return value;
}

enum class ReplyEnd { Answered, Lost, Deadline, Cancelled };
struct ReplyOutcome {
  ReplyEnd end = ReplyEnd::Lost;
  json reply;
};

// What the watcher of one reply wait shares with the wait: the slot while the wait lasts, and
// why the watcher closed it.
struct ReplyWatch {
  std::mutex mu;
  std::optional<async::ReplySlot<json>> slot;
  ReplyEnd ended = ReplyEnd::Lost;

  void close_for(ReplyEnd why) {
    std::optional<async::ReplySlot<json>> taken;
    {
      std::lock_guard lock(mu);
      if (!slot) return;
      ended = why;
      taken.swap(slot);
    }
    taken->close();
  }
};

// The answer, or why none came; the reply path waits on the slot alone, which the hub's
// deadline watch or the token's callback closes.
async::Task<ReplyOutcome> wait_reply(BrowserLinkHub& hub, async::ReplySlot<json> slot,
                                     pelto::clock::AsyncClock::TimePoint deadline,
                                     async::CancellationToken token) {
  auto watch = std::make_shared<ReplyWatch>();
  watch->slot = slot;
  auto ex = co_await boost::asio::this_coro::executor;
  auto& deadlines = hub.reply_deadlines();
  const auto due = deadlines.add(deadline, [watch] { watch->close_for(ReplyEnd::Deadline); }, ex);
  auto on_cancel = token.on_cancel([watch] { watch->close_for(ReplyEnd::Cancelled); });
  std::optional<json> got;
  bool aborted = false;
  try {
    auto waiting = slot.take();
    got = co_await std::move(waiting);
  } catch (...) {
    // The invocation itself was stopped.
    if (!async::is_cancellation(std::current_exception())) throw;
    aborted = true;
  }
  deadlines.withdraw(due);
  ReplyEnd ended;
  {
    std::lock_guard lock(watch->mu);
    watch->slot.reset();
    ended = watch->ended;
  }
  if (aborted || token.is_cancelled()) co_return ReplyOutcome{ReplyEnd::Cancelled, {}};
  if (got) co_return ReplyOutcome{ReplyEnd::Answered, std::move(*got)};
  co_return ReplyOutcome{ended, {}};
}

struct Call {
  std::string request_id;
  std::string key;
  std::string op;
  std::optional<std::string> browser_id;
  std::uint64_t budget_ms = 0;
  pelto::clock::AsyncClock::TimePoint start;
  pelto::clock::AsyncClock::TimePoint deadline;
};

NodeResult<Call> read_call(const json& params) {
  auto missing_id = [] {
    return std::unexpected(NodeError::validation_failed("missing requestId"));
  };
  if (!params.is_object()) return missing_id();
  auto id = params.find("requestId");
  if (id == params.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return missing_id();
  }
  Call call;
  call.request_id = id->get<std::string>();
  auto key = params.find("key");
  call.key = key != params.end() && key->is_string() ? key->get<std::string>() : call.request_id;
  auto op = params.find("op");
  if (op == params.end() || !op->is_string()) {
    return std::unexpected(NodeError::validation_failed("missing op"));
  }
  call.op = op->get<std::string>();
  auto browser = params.find("browserId");
  if (browser != params.end() && browser->is_string())
    call.browser_id = browser->get<std::string>();
  auto budget = params.find("budgetMs");
  call.budget_ms = browser_runtime_budget(call.op, budget == params.end() ? nullptr : &*budget);
  return call;
}

json cancel_frame(const Call& call) {
  return {{"type", "cancel"}, {"requestId", call.request_id}, {"key", call.key}};
}

async::Task<CommandResult> run_browser_runtime(std::shared_ptr<BrowserRuntimeHandler> domain,
                                               json params, Invocation invocation) {
  auto op = browser_runtime_handle(*domain, std::move(params), invocation.token);
  co_return co_await std::move(op);
}

const CommandTable<BrowserRuntimeHandler>& table() {
  static const CommandTable<BrowserRuntimeHandler> rows = {
      {"browser.runtime", whole_params, run_browser_runtime},
  };
  return rows;
}

class BrowserRuntimeFactory final : public TableFactory<BrowserRuntimeHandler> {
 public:
  explicit BrowserRuntimeFactory(std::shared_ptr<BrowserLinkHub> hub)
      : TableFactory("browser_runtime", table()), hub_(std::move(hub)) {}

 protected:
  std::shared_ptr<BrowserRuntimeHandler> make(DomainLoan) const override {
    return std::make_shared<BrowserRuntimeHandler>(
        BrowserRuntimeHandler{hub_ ? hub_ : browser_link_hub(), std::chrono::seconds(5)});
  }

 private:
  std::shared_ptr<BrowserLinkHub> hub_;
};

}  // namespace

std::uint64_t browser_runtime_budget(const std::string& op, const json* budget_ms) {
  const std::uint64_t max = op == "attachment.read" || op == "attachment.import" ? 180000 : 60000;
  if (!budget_ms) return 15000;
  std::uint64_t asked = 0;
  if (budget_ms->is_number_unsigned()) {
    asked = budget_ms->get<std::uint64_t>();
  } else if (budget_ms->is_number_integer() && budget_ms->get<std::int64_t>() >= 0) {
    asked = static_cast<std::uint64_t>(budget_ms->get<std::int64_t>());
  } else {
    return 15000;
  }
  if (asked == 0) return 1;
  return std::min(asked, max);
}

async::Task<NodeResult<json>> browser_runtime_handle(BrowserRuntimeHandler handler, json params,
                                                     async::CancellationToken token) {
  auto hub = handler.hub;
  auto& clock = hub->clock();
  const auto start = clock.now();
  auto read = read_call(params);
  if (!read) co_return std::unexpected(read.error());
  Call call = std::move(*read);
  call.start = start;
  const auto budget = std::chrono::milliseconds(call.budget_ms);
  call.deadline = start + budget + std::chrono::milliseconds(2000);
  if (token.is_cancelled()) co_return std::unexpected(cancelled());

  auto answer = [&](json reply) -> NodeResult<json> {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    add_host_timing(reply, ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
    return reply;
  };

  if (call.op == "browsers.list") {
    if (list_links(*hub).empty() && expect_link_soon(*hub)) {
      auto wait_until = std::min(clock.now() + handler.link_wait, start + budget);
      auto waiting = wait_for_link(hub, wait_until, std::nullopt);
      auto waited = unless_cancelled(token, std::move(waiting));
      if (!co_await std::move(waited)) co_return std::unexpected(cancelled());
    }
    json browsers = json::array();
    for (const auto& info : list_links(*hub)) browsers.push_back(json(browser_info_json(info)));
    co_return answer({{"v", 1},
                      {"requestId", call.request_id},
                      {"ok", true},
                      {"result", {{"browsers", std::move(browsers)}}}});
  }

  std::optional<std::string> routing_key = call.browser_id;
  int attempts = 0;
  for (;;) {
    auto wait_until =
        attempts == 0 ? std::min(clock.now() + handler.link_wait, call.deadline) : call.deadline;
    // A link already there needs no wait.
    std::optional<std::optional<std::string>> found;
    if (token.is_cancelled()) co_return std::unexpected(cancelled());
    if (auto now = pick_link(*hub, routing_key)) {
      found.emplace(std::move(now));
    } else {
      auto waiting = wait_for_link(hub, wait_until, routing_key);
      auto waited = unless_cancelled(token, std::move(waiting));
      found = co_await std::move(waited);
    }
    if (!found) co_return std::unexpected(cancelled());
    if (!*found) {
      if (attempts > 0)
        co_return answer(runtime_error_reply(call.request_id, "TIMEOUT", kNoAnswer, true));
      co_return answer(browser_unavailable_error(*hub, call.request_id, call.browser_id));
    }
    const std::string link = **found;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    const std::int64_t remaining = std::max<std::int64_t>(0, budget.count() - spent.count());
    if (remaining < 300) {
      co_return answer(runtime_error_reply(call.request_id, "TIMEOUT", kNoAnswer, true));
    }
    params["budgetMs"] = remaining;
    // As {"request": params, "type": "request"} would dump, without copying the envelope.
    const auto body = params.dump();
    std::string frame;
    frame.reserve(body.size() + 32);
    frame.append(R"({"request":)").append(body).append(R"(,"type":"request"})");
    if (token.is_cancelled()) co_return std::unexpected(cancelled());
    auto sent = hub_send_or_drop_link(*hub, link, call.request_id, std::move(frame));
    if (sent.outcome == SendOutcome::NotSent) continue;
    if (sent.outcome == SendOutcome::Duplicate) {
      co_return answer(runtime_error_reply(call.request_id, "DUPLICATE_REQUEST",
                                           "a request with this requestId is already pending",
                                           false));
    }
    routing_key = link;
    auto reply_wait = wait_reply(*hub, sent.reply, call.deadline, token);
    auto outcome = co_await std::move(reply_wait);
    if (outcome.end == ReplyEnd::Cancelled) {
      cancel_pending(*hub, link, call.request_id, cancel_frame(call));
      co_return std::unexpected(cancelled());
    }
    if (outcome.end == ReplyEnd::Deadline) {
      // The browser may still be working on it: withdraw it so a retry does not run twice.
      cancel_pending(*hub, link, call.request_id, cancel_frame(call));
      co_return answer(runtime_error_reply(call.request_id, "TIMEOUT", kNoAnswer, true));
    }
    if (outcome.end == ReplyEnd::Answered) co_return answer(std::move(outcome.reply));
    ++attempts;
    pelto::log::get("browser_runtime")
        ->info("[browser_runtime] link to {} dropped during {} ({}), resend {}", link, call.op,
               call.request_id, attempts);
    if (attempts > 2) {
      co_return answer(runtime_error_reply(call.request_id, "TIMEOUT", kKeepsDisconnecting, true));
    }
  }
}

std::shared_ptr<const DomainFactory> browser_runtime_domain(std::shared_ptr<BrowserLinkHub> hub) {
  return std::make_shared<BrowserRuntimeFactory>(std::move(hub));
}

}  // namespace pelto::node_runtime::browser_runtime
