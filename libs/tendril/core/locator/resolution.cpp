#include "tendril/core/locator/resolution.hpp"

#include <algorithm>
#include <limits>

#include "tendril/core/locator/hydration.hpp"
#include "tendril/core/locator/live_evidence.hpp"

namespace tendril {

namespace {

using nlohmann::json;

constexpr std::uint64_t kRetrySleepMs = 10;

bool budget_hit(const LimitHits& h) {
  return h.node_hits || h.edge_hits || h.child_hits || h.text_hits || h.depth_hits;
}

AdapterError budget_error(const LocatorEvaluation& ev) {
  json limits = json::object();
  serialize_limits_field(limits, ev.query_stats.traversal.limits);
  AdapterError error = with_suggestion(
      adapter_error(ErrorCode::Timeout,
                    "Locator traversal reached a deterministic observation budget"),
      "Use a narrower locator, a shallower scope, or increase the matching observation budget");
  return not_delivered(
      with_details(std::move(error), json{{"kind", "locator_budget_limit"},
                                          {"retryable", false},
                                          {"observed_matches", ev.match_count},
                                          {"limits", limits.at("limits")},
                                          {"query_stats", serialize_query_stats(ev.query_stats)}}));
}

AdapterError incomplete_error(const LocatorEvaluation& ev) {
  AdapterError error = with_suggestion(
      adapter_error(ErrorCode::Timeout, "Locator traversal returned incomplete evidence"),
      "Retry with a narrower locator or a larger observation budget");
  return not_delivered(
      with_details(std::move(error), json{{"kind", "locator_incomplete"},
                                          {"retryable", false},
                                          {"observed_matches", ev.match_count},
                                          {"query_stats", serialize_query_stats(ev.query_stats)}}));
}

std::uint64_t micros_since(Instant start) {
  const Duration d = saturating_sub(monotonic_now(), start);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (d.secs > (kMax - d.nanos / 1'000) / 1'000'000) return kMax;
  return d.secs * 1'000'000 + d.nanos / 1'000;
}

Duration half_of(Duration d) {
  const std::uint64_t ns = static_cast<std::uint64_t>(d.secs % 2) * 1'000'000'000 + d.nanos;
  return Duration{d.secs / 2, static_cast<std::uint32_t>(ns / 2)};
}

EvidenceSwitches evidence_for(const LocatorQuery& query, EvidenceMode mode) {
  if (mode == EvidenceMode::Interactive) return kAllEvidence;
  EvidenceSwitches ev = required_evidence(query);
  if (mode == EvidenceMode::Hydrate) ev.identifiers = ev.bounds = true;
  return ev;
}

// What one attempt gives: an evaluation to decide on, or a failure of the observation, the
// evaluation or the hydration.
AdapterResult<LocatorEvaluation> attempt(const PlatformAdapter& adapter, const LocatorQuery& query,
                                         const LocatorScope& scope, const LocatorOptions& options) {
  const bool hydrate = options.evidence_mode == EvidenceMode::Hydrate;
  TreeLimits limits;
  limits.deadline =
      hydrate ? deadline_capped(options.deadline, half_of(deadline_remaining(options.deadline)))
              : options.deadline;
  limits.root_evidence = limits.descendant_evidence = evidence_for(query, options.evidence_mode);
  limits.surface = options.surface               ? *options.surface
                   : scope.kind == kScopeSurface ? scope.surface
                                                 : SurfaceKind::Window;
  limits.max_raw_depth = limits.max_depth = options.max_raw_depth;
  auto valid = validate_tree_limits(limits);
  if (!valid) return std::unexpected(std::move(valid.error()));
  auto raw = observe_with_renderer_activation(adapter, scope.entry, *valid, nullptr);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto tree =
      build_observed_tree(std::move(raw->roots), std::move(raw->source), raw->stats, raw->complete);
  if (!tree) return std::unexpected(std::move(tree.error()));
  LocatorOptions evaluated = options;
  if (hydrate) evaluated.evidence_mode = EvidenceMode::QueryOnly;
  auto ev = evaluate_locator(std::move(*tree), query, evaluated);
  if (!ev) return std::unexpected(std::move(ev.error()));
  LocatorEvaluation out = std::move(ev->evaluation);
  auto& attempts = out.query_stats.reads.observation_attempts;
  attempts = std::max<std::uint64_t>(attempts, 1);
  if (hydrate) {
    if (auto ok = hydrate_selected_matches(adapter, query, options, options.deadline, out); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return out;
}

}  // namespace

AdapterError locator_unstable_error(const Deadline& deadline, const QueryStats& accumulated,
                                    const json& last_incomplete) {
  AdapterError error =
      with_suggestion(adapter_error(ErrorCode::Timeout,
                                    "Locator observation did not stabilize before its deadline"),
                      "Retry with a larger timeout or narrow the locator to a more stable subtree");
  return not_delivered(with_details(
      std::move(error), json{{"kind", "locator_transient_incomplete"},
                             {"retryable", true},
                             {"timeout_ms", deadline.timeout_ms},
                             {"observation_attempts", accumulated.reads.observation_attempts},
                             {"last_incomplete", last_incomplete},
                             {"query_stats", serialize_query_stats(accumulated)}}));
}

AdapterResult<LocatorEvaluation> resolve_locator(const PlatformAdapter& adapter,
                                                 const LocatorQuery& query,
                                                 const LocatorScope& scope,
                                                 const LocatorOptions& options) {
  if (auto ok = validate_locator_query(query); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = validate_max_raw_depth(options); !ok) return std::unexpected(std::move(ok.error()));
  const Instant start = monotonic_now();
  QueryStats accumulated;
  json last_incomplete = nullptr;
  bool hydration_retried = false;
  const auto pause = [&] {
    sleep_for(std::min(deadline_remaining(options.deadline), Duration::from_ms(kRetrySleepMs)));
  };
  for (;;) {
    if (deadline_is_expired(options.deadline))
      return std::unexpected(
          locator_unstable_error(options.deadline, accumulated, last_incomplete));
    auto ev = attempt(adapter, query, scope, options);
    if (!ev) {
      // A match that changed or could not be re-read is given one fresh observation.
      if (options.evidence_mode != EvidenceMode::Hydrate || hydration_retried ||
          !hydration_retryable(ev.error()) || deadline_is_expired(options.deadline))
        return ev;
      hydration_retried = true;
      last_incomplete = json{{"phase", "hydration"},
                             {"code", error_code_name(ev.error().code)},
                             {"details", ev.error().details.value_or(nullptr)}};
      pause();
      continue;
    }
    const LimitHits& hits = ev->query_stats.traversal.limits;
    const auto& reads = ev->query_stats.reads;
    if (!ev->settled) {
      if (budget_hit(hits)) return std::unexpected(budget_error(*ev));
      if (hits.child_count_changes || reads.cannot_complete || reads.deadline_exhausted) {
        last_incomplete = json{{"observed_matches", ev->match_count},
                               {"child_count_changes", hits.child_count_changes},
                               {"cannot_complete", reads.cannot_complete},
                               {"deadline_exhausted", reads.deadline_exhausted}};
        merge_query_stats(accumulated, ev->query_stats);
        if (deadline_is_expired(options.deadline)) {
          return std::unexpected(
              locator_unstable_error(options.deadline, accumulated, last_incomplete));
        }
        pause();
        continue;
      }
      const std::uint32_t kind = options.selection;
      if (options.evidence_mode == EvidenceMode::Hydrate || kind == selection::kFirstTen ||
          kind > selection::kNone)
        return std::unexpected(incomplete_error(*ev));
    }
    merge_query_stats(accumulated, ev->query_stats);
    accumulated.elapsed_us = micros_since(start);
    ev->query_stats = accumulated;
    return ev;
  }
}

}  // namespace tendril
