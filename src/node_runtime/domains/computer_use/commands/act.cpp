#include "node_runtime/domains/computer_use/commands/act.hpp"

#include <utility>

#include "common/clock/clock.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/apps/launcher.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "node_runtime/domains/computer_use/commands/act_steps.hpp"
#include "node_runtime/domains/computer_use/commands/act_synthetic.hpp"

namespace pelto::node_runtime::computer_use {

namespace async = pelto::async;
using nlohmann::json;

namespace {

constexpr std::string_view kActLog = "computer_use/act";

std::optional<SemanticAction::Kind> semantic_kind(std::string_view act) {
  if (act == "click" || act == "select" || act == "toggle") return SemanticAction::Kind::Press;
  if (act == "focus") return SemanticAction::Kind::Focus;
  if (act == "type" || act == "set_value") return SemanticAction::Kind::SetValue;
  return std::nullopt;
}

// What the act did through accessibility: its answer, or why it fell short (neither: it has no
// such form).
struct SemanticTry {
  std::optional<json> answer;
  std::optional<std::string> error;
};

// The element acted on through the automation library when the act has that form; a failure
// that may have landed, or a value to set that is missing, is the act's answer.
async::Task<NodeResult<SemanticTry>> try_semantic(const CuAction& action) {
  const auto& path = action.element_path;
  const auto kind = semantic_kind(action.act);
  if (!path || !kind) co_return SemanticTry{};
  SemanticAction semantic{*kind, {}};
  if (*kind == SemanticAction::Kind::SetValue) {
    if (!action.text) {
      co_return std::unexpected(NodeError::validation_failed("Missing 'text' parameter"));
    }
    semantic.value = *action.text;
  }
  const auto began = pelto::clock::now();
  auto acting = run_cu_task([path = *path, pid = action.pid, semantic, began] {
    return semantic_action_task(path, pid, semantic, began);
  });
  auto outcome = co_await std::move(acting);
  pelto::log::get(kActLog)->info("[cu-timing] act='{}' semantic stage total={}ms ok={}", action.act,
                                 elapsed_ms_since(began), outcome.has_value());
  if (outcome) co_return SemanticTry{semantic_response(*path, *outcome), std::nullopt};
  if (classify_semantic_error(outcome.error()) == 2) co_return std::unexpected(outcome.error());
  co_return SemanticTry{std::nullopt, outcome.error().display()};
}

}  // namespace

async::Task<NodeResult<json>> cu_act(std::shared_ptr<CuDomain> domain, CuAction action,
                                     CuTargets approved) {
  const auto start = pelto::clock::now();
  pelto::log::get(kActLog)->info("[cu-timing] act='{}' begin (hasElementPath={})", action.act,
                                 action.element_path.has_value());
  auto trying = try_semantic(action);
  auto tried = co_await std::move(trying);
  if (!tried) co_return std::unexpected(tried.error());
  if (tried->answer) co_return std::move(*tried->answer);
  // Refused before anything is activated or sent.
  if (auto runnable = synthetic_refusal(action, tried->error.has_value()); !runnable) {
    co_return std::unexpected(runnable.error());
  }
  auto acting =
      act_synthetically(std::move(domain), action, approved, std::move(tried->error), start);
  co_return co_await std::move(acting);
}

}  // namespace pelto::node_runtime::computer_use
