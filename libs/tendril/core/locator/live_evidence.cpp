#include "tendril/core/locator/live_evidence.hpp"

#include <algorithm>

#include "tendril/core/refs/identity.hpp"

namespace tendril {

namespace {

constexpr std::uint64_t kFirstBackoffMs = 25;
constexpr std::uint64_t kMaxBackoffMs = 400;

bool activation_required(const AdapterError& e) {
  if (!e.details || !e.details->is_object()) return false;
  const auto it = e.details->find("renderer_accessibility_activation_required");
  return it != e.details->end() && it->is_boolean() && it->get<bool>();
}

// One activation: through the caller's lease, or under one taken for it and released as soon
// as the activation answers.
AdapterResult<void> activate(const PlatformAdapter& adapter, const ProcessTarget& process,
                             const InteractionLease* held) {
  if (held) return adapter.activate_renderer_accessibility(process, *held);
  auto lease_deadline = bounded_deadline(kActivationLeaseMs);
  if (!lease_deadline) return std::unexpected(std::move(lease_deadline.error()));
  auto lease = adapter.inherited_interaction_lease(*lease_deadline);
  if (!lease) return std::unexpected(std::move(lease.error()));
  return adapter.activate_renderer_accessibility(process, *lease);
}

// The observation keeps the time the activation took, but never outlasts the ambient deadline.
void extend_by(Deadline& d, Duration took) {
  const auto moved = checked_add(d.expiry, took);
  if (!moved) return;
  const auto ambient = ambient_deadline();
  if (ambient && ambient->expiry < *moved) {
    d.expiry = std::max(d.expiry, ambient->expiry);
    d.capped = true;
    return;
  }
  d.expiry = *moved;
}

std::optional<ElementIdentifier> chosen_identifier(const NodeProperties& p,
                                                   std::optional<std::string_view> wanted) {
  const auto& ids = p.identifiers;
  const ElementIdentifier* preferred =
      p.preferred_identifier && *p.preferred_identifier < ids.size() ? &ids[*p.preferred_identifier]
                                                                     : nullptr;
  if (!wanted) return preferred ? std::optional(*preferred) : std::nullopt;
  if (preferred && preferred->value == *wanted) return *preferred;
  for (const ElementIdentifier& id : ids) {
    if (id.value == *wanted) return id;
  }
  return std::nullopt;
}

// The source names of the entry an element root or a re-read started from.
void copy_entry_source(LiveElement& e, const RefEntry& entry) {
  e.source_app = entry.source_app;
  e.source_window_id = entry.source_window_id;
  e.source_window_title = entry.source_window_title;
  e.source_window_bounds_hash = entry.source_window_bounds_hash;
  e.source_surface = entry.source_surface;
  e.renderer_accessibility_forced = entry.renderer_accessibility_forced;
}

}  // namespace

AdapterResult<RawObservation> observe_with_renderer_activation(const PlatformAdapter& adapter,
                                                               const ObservationRequest& target,
                                                               TreeLimits limits,
                                                               const InteractionLease* held) {
  auto observed = adapter.observe_target(target, limits);
  // Without a deadline there is nothing to bound the retries by.
  if (observed || !activation_required(observed.error()) || !limits.deadline) return observed;
  Deadline& deadline = *limits.deadline;
  const Instant started = monotonic_now();
  const auto process = observation_process(target);
  if (!process) return std::unexpected(stale_ref_error("renderer process instance is unavailable"));
  if (auto on = activate(adapter, *process, held); !on) {
    // A lease or an activation that ran out of time reports the observation's own deadline.
    if (on.error().code == ErrorCode::Timeout)
      return std::unexpected(deadline_exceeded_error(deadline));
    return std::unexpected(std::move(on.error()));
  }
  extend_by(deadline, saturating_sub(monotonic_now(), started));
  // The renderer builds its tree a while after the switch: later activation-required answers
  // only wait and retry.
  std::uint64_t backoff_ms = kFirstBackoffMs;
  for (;;) {
    const Duration left = deadline_remaining(deadline);
    if (left == Duration{}) return std::unexpected(deadline_exceeded_error(deadline));
    sleep_for(std::min(Duration::from_ms(backoff_ms), left));
    backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
    observed = adapter.observe_target(target, limits);
    if (observed || !activation_required(observed.error())) return observed;
  }
}

AdapterResult<void> verify_live_identity(const PlatformAdapter& adapter,
                                         const ElementTarget& resolved, Deadline d,
                                         const InteractionLease* held) {
  const RefEntry& entry = resolved.entry;
  TreeLimits limits;
  limits.deadline = d;
  limits.surface = entry.source_surface;
  limits.max_raw_depth = kMaxRawDepth;
  limits.max_depth = 0;
  auto valid = validate_tree_limits(limits);
  if (!valid) return std::unexpected(std::move(valid.error()));
  const ObservationRequest request{kElementScope, entry.source_surface, {}, resolved};
  auto raw = observe_with_renderer_activation(adapter, request, *valid, held);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->roots.empty()) {
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "the landed element was not observed"));
  }
  auto tree =
      build_observed_tree(std::move(raw->roots), std::move(raw->source), raw->stats, raw->complete);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const NodeTextView live = node_text_view(tree->nodes[tree->roots.front()].properties);
  switch (identity_match(ref_identity_matcher(entry), live)) {
    case IdentityVerdict::Match:
      return {};
    case IdentityVerdict::Mismatch:
      return std::unexpected(saved_ref_absent_error(entry.role));
    case IdentityVerdict::Unknown:
      break;
  }
  return std::unexpected(identity_unknown_error(entry.role));
}

LiveElement materialize_live_element(const ObservedNode& node, const ObservationSource& source,
                                     std::optional<std::string_view> wanted_identifier) {
  using Scope = ObservationSource::Scope;
  const NodeProperties& p = node.properties;
  LiveElement e;
  e.role = p.role.get() ? *p.role.get() : "unknown";
  if (const auto* t = p.name.get()) e.name = *t;
  if (const auto* t = p.value.get()) e.value = *t;
  if (const auto* t = p.description.get()) e.description = *t;
  if (const Rect* r = p.visible_bounds.get() ? p.visible_bounds.get() : p.bounds.get()) {
    e.bounds = *r;
    e.bounds_hash = bounds_hash(*r);
    e.bounds_space = BoundsSpace::Screen;
  }
  e.native_id = chosen_identifier(p, wanted_identifier);
  e.retained_object = p.retained_object;
  if (const auto* s = p.states.get()) e.states = *s;
  if (const auto* a = p.available_actions.get()) e.available_actions = *a;
  e.pid = source.pid;
  e.process_instance = source.process_instance;
  e.source_surface = source.surface;
  e.renderer_accessibility_forced = source.renderer_accessibility_forced;
  if (source.entry && (source.scope == Scope::Element || source.scope == Scope::SavedRef)) {
    copy_entry_source(e, *source.entry);
  } else {
    e.source_app = source.app_name;
    e.source_window_id = source.window_id;
    e.source_window_title = source.window_title;
    if (source.window_bounds) e.source_window_bounds_hash = bounds_hash(*source.window_bounds);
  }
  if (source.scope == Scope::SavedRef && source.entry) {
    const RefEntry& saved = *source.entry;
    e.root_ref = source.root_ref ? source.root_ref : saved.root_ref;
    e.path_is_absolute = e.root_ref ? true : saved.path_is_absolute;
    e.path = saved.path;
  }
  for (const std::uint64_t i : node.native_path) e.path.push_back(i);
  return e;
}

AdapterError saved_ref_absent_error(std::string_view role) {
  AdapterError error =
      with_suggestion(adapter_error(ErrorCode::StaleRef,
                                    "No live element matches the saved ref's recorded identity"),
                      "Run 'snapshot' to refresh, then retry with the updated ref.");
  return not_delivered(with_details(
      std::move(error),
      nlohmann::json{
          {"complete", true}, {"kind", "saved_ref_absent"}, {"retryable", false}, {"role", role}}));
}

AdapterError identity_unknown_error(std::string_view role) {
  AdapterError error = with_suggestion(
      adapter_error(ErrorCode::Timeout,
                    "Strict resolution could not determine candidate identity from the live "
                    "accessibility evidence"),
      "Retry after the target application finishes updating its accessibility tree");
  return not_delivered(
      with_details(std::move(error), nlohmann::json{{"complete", false},
                                                    {"kind", "resolution_identity_unknown"},
                                                    {"retryable", true},
                                                    {"role", role}}));
}

}  // namespace tendril
