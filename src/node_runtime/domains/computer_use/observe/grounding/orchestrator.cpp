#include "node_runtime/domains/computer_use/observe/grounding/orchestrator.hpp"

#include <chrono>

#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_provider.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/som_provider.hpp"
#include "node_runtime/domains/computer_use/observe/target.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

namespace async = pelto::async;
using Providers = GroundingOrchestrator::Providers;

struct ObservePlan {
  double scale = 1;
  Providers observers;
};

// Blocking: the scale from the main display, and the providers that can observe here.
NodeResult<ObservePlan> plan_observe(const GroundingOrchestrator& grounding,
                                     std::uint32_t max_long_edge, std::uint64_t max_total_pixels) {
  auto display = grounding.main_display();
  if (!display) return std::unexpected(display.error());
  ObservePlan plan{observation_scale(*display, max_long_edge, max_total_pixels), {}};
  for (const auto& p : grounding.providers()) {
    if (p->capabilities().observe && p->is_available()) plan.observers.push_back(p);
  }
  return plan;
}

// Blocking: the providers that can locate here, asked in turn.
NodeResult<std::vector<GroundingCandidate>> locate_with(const GroundingOrchestrator& grounding,
                                                        const GroundingLocator& locator,
                                                        const GroundingObservation& observation) {
  Providers locators;
  for (const auto& p : grounding.providers()) {
    if (p->capabilities().locate && p->is_available()) locators.push_back(p);
  }
  if (locators.empty())
    return std::unexpected(NodeError::execution_failed(std::string(kNoLocateProvider)));
  const GroundingProvider* origin = nullptr;
  for (const auto& p : locators) {
    if (p->kind() == observation.provider) {
      origin = p.get();
      break;
    }
  }
  if (origin != nullptr) {
    auto found = origin->locate(locator, observation);
    if (!found || !found->empty()) return found;
  }
  for (const auto& p : locators) {
    if (origin != nullptr && p->kind() == origin->kind()) continue;
    auto found = p->locate(locator, observation);
    if (!found || !found->empty()) return found;
  }
  return std::vector<GroundingCandidate>{};
}

GroundingResult empty_result() { return {std::make_shared<const GroundingObservation>(), false}; }

}  // namespace

std::shared_ptr<const GroundingOrchestrator> build_grounding_orchestrator(
    std::shared_ptr<pelto::clock::AsyncClock> clock, std::shared_ptr<const AxSource> source) {
  auto main_display = source->main_display;
  Providers providers{std::make_shared<const AxProvider>(std::move(source), std::move(clock)),
                      std::make_shared<const SomProvider>()};
  return std::make_shared<const GroundingOrchestrator>(std::move(providers), false,
                                                       std::move(main_display));
}

async::Task<NodeResult<GroundingResult>> grounding_observe(
    std::shared_ptr<const GroundingOrchestrator> grounding, GroundingQuery query) {
  auto planned =
      run_cu_task([grounding, edge = query.max_long_edge, pixels = query.max_total_pixels] {
        return plan_observe(*grounding, edge, pixels);
      });
  auto plan = co_await std::move(planned);
  if (!plan) co_return std::unexpected(plan.error());

  ObserveRequest request;
  request.scope_key = query.scope_key;
  request.hints = query.hints;
  request.pid = query.pid;
  request.time_limit = std::chrono::seconds(5);
  request.max_elements = query.max_elements;
  request.scale = plan->scale;
  request.max_depth = query.max_depth;

  std::optional<NodeResult<GroundingObservation>> outcome;
  if (plan->observers.empty()) {
    outcome = std::unexpected(NodeError::execution_failed(std::string(kNoObserveProvider)));
  } else if (grounding->first_only()) {
    auto op = plan->observers.front()->observe(request);
    outcome = co_await std::move(op);
  } else {
    std::optional<GroundingObservation> fallback;
    std::optional<NodeError> error;
    for (const auto& provider : plan->observers) {
      auto op = provider->observe(request);
      auto got = co_await std::move(op);
      if (!got) {
        error = std::move(got.error());
      } else if (!got->elements.empty()) {
        outcome = std::move(got);
        break;
      } else if (!fallback) {
        fallback = std::move(*got);
      }
    }
    if (!outcome) {
      if (fallback) {
        outcome = std::move(*fallback);
      } else if (error) {
        outcome = std::unexpected(std::move(*error));
      } else {
        outcome =
            std::unexpected(NodeError::execution_failed("no provider produced an observation"));
      }
    }
  }

  if (*outcome) {
    const bool available = (*outcome)->provider < kTreeProviderKinds && !(*outcome)->timed_out &&
                           !(*outcome)->unreadable;
    co_return GroundingResult{std::make_shared<const GroundingObservation>(std::move(**outcome)),
                              available};
  }
  if (has_window_hint(query.hints)) co_return std::unexpected(std::move(outcome->error()));
  pelto::log::get("computer_use/grounding")
      ->warn("[cu] accessibility tree unavailable: {}", outcome->error().message());
  co_return empty_result();
}

async::Task<NodeResult<std::vector<GroundingCandidate>>> grounding_locate(
    std::shared_ptr<const GroundingOrchestrator> grounding, GroundingLocator locator,
    std::shared_ptr<const GroundingObservation> observation) {
  auto op = run_cu_task([grounding = std::move(grounding), locator = std::move(locator),
                         observation = std::move(observation)] {
    return locate_with(*grounding, locator, *observation);
  });
  co_return co_await std::move(op);
}

}  // namespace pelto::node_runtime::computer_use
