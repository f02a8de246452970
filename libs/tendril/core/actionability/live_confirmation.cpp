#include "tendril/core/actionability/live_confirmation.hpp"

#include <algorithm>

#include "tendril/core/refs/identity.hpp"

namespace tendril {
namespace {

AdapterError evidence_unavailable(const AdapterError& source) {
  return with_details(adapter_error(ErrorCode::ActionNotSupported,
                                    "Live element evidence is required for actionability checks"),
                      nlohmann::json{{"source_code", error_code_name(source.code)}});
}

IdentityVerdict live_identity(const RefEntry& entry, const NodeProperties& node) {
  const NodeTextView view = node_text_view(node);
  if (native_element_token(entry)) {
    return saved_identity_verdict(entry, view.name, view.value, view.description, node);
  }
  return identity_match(ref_identity_matcher(entry), view);
}

}  // namespace

bool has_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

AdapterResult<LiveEvidence> confirm_live_element(const ActionabilityTarget& target) {
  const NativeHandle handle = target.element.value_or(NativeHandle{});
  auto live = target.adapter.live_element_state(handle, target.deadline);
  if (!live) {
    const ErrorCode code = live.error().code;
    if (code == ErrorCode::ActionNotSupported || code == ErrorCode::PlatformNotSupported) {
      return std::unexpected(evidence_unavailable(live.error()));
    }
    return std::unexpected(std::move(live.error()));
  }
  const RefEntry& entry = target.entry;
  if (live->state.role == "unknown" || live->state.role != entry.role) {
    return std::unexpected(element_changed_error("Resolved element changed role before dispatch"));
  }
  switch (live_identity(entry, live->node)) {
    case IdentityVerdict::Match:
      break;
    case IdentityVerdict::Mismatch:
      return std::unexpected(
          element_changed_error("Resolved element changed identity before dispatch"));
    case IdentityVerdict::Unknown:
      return std::unexpected(with_details(
          app_unresponsive_error(entry.source_app ? *entry.source_app : "target application"),
          nlohmann::json{
              {"kind", "live_identity_evidence"}, {"complete", false}, {"retryable", true}}));
  }
  LiveEvidence evidence;
  if (const Rect* bounds = live->node.bounds.get()) evidence.bounds = *bounds;
  evidence.role = std::move(live->state.role);
  evidence.states = std::move(live->state.states);
  evidence.enabled = live->state.enabled;
  evidence.hidden = live->state.hidden;
  evidence.offscreen = live->state.offscreen;
  if (auto* actions = live->node.available_actions.get()) {
    evidence.available_actions = std::move(*actions);
  }
  evidence.canonical_states = live->canonical_states;
  if (evidence.available_actions.empty()) {
    auto menus = target.adapter.native_menu_ancestry(handle, target.deadline);
    if (!menus) return std::unexpected(std::move(menus.error()));
    evidence.in_native_menu = !menus->empty();
  }
  return evidence;
}

}  // namespace tendril
