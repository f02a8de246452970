#include "tendril/core/commands/execute_by_ref.hpp"

#include <limits>

#include "tendril/core/commands/load_ref_entry.hpp"
#include "tendril/core/commands/post_action_observation.hpp"
#include "tendril/core/commands/selector_wait.hpp"
#include "tendril/core/ref_action/auto_wait.hpp"

namespace tendril {

namespace {

using nlohmann::json;

std::uint64_t whole_ms_since(Instant start) {
  const auto ns = saturating_sub(monotonic_now(), start).to_chrono().count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1'000'000;
}

// The observation joins the error's details; everything else about the error stays.
AdapterError with_observation(AdapterError error, json observation) {
  json details = json::object();
  if (error.details && error.details->is_object()) {
    details = std::move(*error.details);
  } else if (error.details) {
    details["adapter_details"] = std::move(*error.details);
  }
  details["post_action_observation"] = std::move(observation);
  error.details = std::move(details);
  return error;
}

}  // namespace

void annotate_lease_hold(json& value, std::uint64_t hold_ms) {
  if (value.is_array()) {
    for (json& item : value) annotate_lease_hold(item, hold_ms);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "auto_wait" && it->is_object()) (*it)["lease_hold_ms"] = hold_ms;
    annotate_lease_hold(*it, hold_ms);
  }
}

AdapterResult<json> execute_by_ref(const PlatformAdapter& adapter, RefTarget target,
                                   RefActionRequest request, const CommandContext& context) {
  const Instant start = monotonic_now();
  if (auto ok = prepare_post_action_wait(context); !ok) return std::unexpected(ok.error());
  auto entry = load_ref_entry(target.ref, context);
  if (!entry) return std::unexpected(std::move(entry.error()));
  request.timeout_ms = target.timeout_ms;
  auto done = ref_action_auto_wait(adapter, *entry, target.ref, context, request);
  if (!done) {
    AdapterError error = std::move(done.error());
    if (error.delivery == DispatchDisposition::DeliveryUncertain && context.post_action_wait) {
      error = with_observation(
          std::move(error),
          observe_after_uncertain_delivery(adapter, *entry, *context.post_action_wait, start));
    }
    return std::unexpected(std::move(error));
  }

  json report = serialize_operation_report(done->report);
  const std::uint64_t hold_ms = whole_ms_since(done->lease_taken);
  done->lease = InteractionLease{};

  AdapterResult<json> result = report;
  if (context.post_action_wait) {
    const PostActionWait& wait = *context.post_action_wait;
    SelectorWaitRequest request_wait{wait.selector, entry->source_app, entry->source_window_id,
                                     wait.timeout_ms, wait.expect_absent};
    result = merge_wait_outcome(std::move(report),
                                wait_for_selector(request_wait, &*entry, adapter, context));
  }
  if (result) {
    annotate_lease_hold(*result, hold_ms);
  } else if (result.error().source == ErrorSource::Structured && result.error().details) {
    annotate_lease_hold(*result.error().details, hold_ms);
  }
  record_action_artifacts(context, adapter, *entry, target.ref, done->deadline, done->pre_shot);
  return result;
}

}  // namespace tendril
