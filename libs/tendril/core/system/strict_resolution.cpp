#include "tendril/core/system/strict_resolution.hpp"

#include <nlohmann/json.hpp>

#include "tendril/core/locator/live_evidence.hpp"
#include "tendril/core/refs/identity.hpp"
#include "tendril/core/system/target_lookup.hpp"

namespace tendril {

namespace {

using nlohmann::json;

constexpr std::string_view kWindowGone = "The window the ref was captured from is gone";

AdapterError not_unique_at_capture_error(std::string_view role) {
  AdapterError error = with_suggestion(
      adapter_error(ErrorCode::AmbiguousTarget,
                    "Saved ref was not proven unique when it was captured, so it cannot be "
                    "re-identified safely"),
      "Either another element in the window matched it, or the window could not be read whole "
      "within the snapshot timeout. For a large window, retake the snapshot with a larger "
      "--timeout-ms. Identical twins are refused again by every snapshot; where headed pointer "
      "input is available, an explicit --headed coordinate click can pick one.");
  return not_delivered(
      with_details(std::move(error),
                   json{{"kind", "identity_not_unique"}, {"retryable", false}, {"role", role}}));
}

AdapterError two_matches_error(std::string_view role) {
  AdapterError error = with_suggestion(
      ambiguous_target_error(
          "Two or more live elements match the saved ref's recorded role and stable identity"),
      "An element identical to the captured one appeared, so neither can be picked by ref and a "
      "new snapshot refuses both as twins. Act on a control that is unique in the window, or, "
      "where headed pointer input is available, use an explicit --headed coordinate click.");
  return with_details(std::move(error), json{{"complete", true},
                                             {"kind", "saved_ref_ambiguous"},
                                             {"retryable", false},
                                             {"role", role}});
}

bool app_level_capture(const RefEntry& entry) {
  return !entry.source_window_id && entry.source_window_title && entry.source_window_title->empty();
}

bool matches_source(const WindowRecord& w, const RefEntry& entry) {
  const std::optional<std::string_view> token =
      w.process_instance ? std::optional<std::string_view>(*w.process_instance) : std::nullopt;
  return source_window_matches(WindowIdentity{w.id, w.pid, token}, entry);
}

// The window (or application-level record) the element was captured from, as it is now.
AdapterResult<WindowRecord> locate_source(const PlatformAdapter& adapter, const RefEntry& entry,
                                          Deadline d) {
  if (app_level_capture(entry)) {
    if (!entry.source_app) return std::unexpected(stale_ref_error("ref has no source app"));
    if (!entry.process_instance)
      return std::unexpected(stale_ref_error("ref has no process instance"));
    AppRecord expected;
    expected.name = *entry.source_app;
    expected.process_instance = entry.process_instance;
    expected.pid = static_cast<std::int32_t>(entry.pid);
    auto app = confirm_app_identity_before_mutation(query_applications_of(adapter), expected, d);
    if (!app) return std::unexpected(std::move(app.error()));
    return app_target_spec(*app);
  }
  auto window = resolve_shell_surface(adapter, entry.source_app, entry.source_window_id,
                                      entry.source_surface, d);
  if (window && matches_source(*window, entry)) return std::move(*window);
  std::optional<AdapterError> lookup_error;
  if (!window) lookup_error = into_adapter_error(std::move(window.error()));
  if (entry.source_window_id) {
    if (lookup_error) return std::unexpected(std::move(*lookup_error));
    return std::unexpected(stale_ref_error(kWindowGone));
  }
  auto listed = adapter.list_windows(WindowQuery{entry.source_app, false}, d);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (auto& w : *listed) {
    if (matches_source(w, entry)) return std::move(w);
  }
  if (lookup_error) return std::unexpected(std::move(*lookup_error));
  return std::unexpected(stale_ref_error(kWindowGone));
}

// The one node of the tree that carries the entry's identity. A second match fails at once; a
// node whose evidence cannot decide, or a tree that is not whole, leaves the answer unknown.
AdapterResult<std::uint32_t> find_saved_element(const ObservedTree& tree, const RefEntry& entry) {
  bool certain = is_structurally_complete(tree);
  const IdentityMatcher matcher = ref_identity_matcher(entry);
  std::optional<std::uint32_t> found;
  for (const ObservedNode& node : tree.nodes) {
    switch (identity_match(matcher, node_text_view(node.properties))) {
      case IdentityVerdict::Unknown:
        certain = false;
        break;
      case IdentityVerdict::Match:
        if (found) return std::unexpected(two_matches_error(entry.role));
        found = node.index;
        break;
      case IdentityVerdict::Mismatch:
        break;
    }
  }
  if (!certain) return std::unexpected(identity_unknown_error(entry.role));
  if (!found) return std::unexpected(saved_ref_absent_error(entry.role));
  if (*found >= tree.nodes.size()) {
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "saved ref match is missing from the observation"));
  }
  return *found;
}

// The matched node's live evidence under the saved entry's identity.
RefEntry target_entry(const ObservedNode& node, const ObservationSource& source,
                      const RefEntry& saved) {
  RefEntry target = materialize_live_element(node, source, std::nullopt);
  target.retained_object = saved.retained_object;
  target.role = saved.role;
  target.name = saved.name;
  target.value = saved.value;
  target.description = saved.description;
  target.native_id = saved.native_id;
  target.unique_at_capture = saved.unique_at_capture;
  return target;
}

}  // namespace

TreeLimits resolution_limits(const RefEntry& entry, Deadline d) {
  return whole_tree_limits(d, entry.source_surface, entry.renderer_accessibility_forced);
}

AdapterResult<NativeHandle> resolve_ref_entry(const PlatformAdapter& adapter, const RefEntry& entry,
                                              Deadline d, const InteractionLease* lease) {
  if (native_element_token(entry)) return adapter.resolve_element_token(entry, d);
  if (!entry.unique_at_capture) return std::unexpected(not_unique_at_capture_error(entry.role));
  auto located = locate_source(adapter, entry, d);
  if (!located) return std::unexpected(std::move(located.error()));
  auto limits = validate_tree_limits(resolution_limits(entry, d));
  if (!limits) return std::unexpected(std::move(limits.error()));
  limits->reserved = true;
  auto tree = observe_ref_source(adapter, *limits, *located, lease);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto index = find_saved_element(*tree, entry);
  if (!index) return std::unexpected(std::move(index.error()));
  const ObservedNode& node = tree->nodes[*index];
  const auto& token = node.properties.retained_object;
  std::optional<std::string_view> node_token;
  if (token && is_element_token(*token)) node_token = *token;
  if (auto ok = adapter.resolve_saved_target_fallback(entry, node_token, {d, lease}); !ok)
    return std::unexpected(std::move(ok.error()));
  RefEntry target = target_entry(node, tree->source, entry);
  auto handle = adapter.resolve_saved_target(target, d);
  if (!handle) return std::unexpected(std::move(handle.error()));
  ElementTarget resolved{"", std::move(*handle), std::move(target)};
  if (auto ok = verify_live_identity(adapter, resolved, d, lease); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::move(resolved.element);
}

AdapterResult<ObservedTree> observe_ref_source(const PlatformAdapter& adapter,
                                               const TreeLimits& limits,
                                               const WindowRecord& located,
                                               const InteractionLease* lease) {
  ObservationRequest request{kWindowScope, limits.surface, located};
  if (adapter.is_application_surface(static_cast<std::uint8_t>(limits.surface))) {
    AppRecord app;
    app.name = located.app_name;
    app.process_instance = located.process_instance;
    app.pid = located.pid;
    request = ObservationRequest{kApplicationScope, limits.surface, app_target_spec(app)};
  }
  auto raw = observe_with_renderer_activation(adapter, request, limits, lease);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return build_observed_tree(std::move(raw->roots), std::move(raw->source), raw->stats,
                             raw->complete);
}

AdapterError ambiguous_target_error(std::string message) {
  return ambiguous_target_error_from(std::move(message));
}

AdapterError deadline_elapsed_error(AdapterError error) {
  std::optional<json> details = std::move(error.details);
  error.details.reset();
  json marked;
  if (!details) {
    marked = json{{"deadline_elapsed", true}};
  } else if (details->is_object()) {
    marked = std::move(*details);
    marked["deadline_elapsed"] = true;
  } else {
    marked = json{{"deadline_elapsed", true}, {"evidence", std::move(*details)}};
  }
  return with_details(std::move(error), std::move(marked));
}

}  // namespace tendril
