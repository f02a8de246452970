#include "tendril/core/ref_action/wait_reports.hpp"

namespace tendril {

using nlohmann::json;

namespace {

std::uint64_t unsigned_at(const json& value, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!value.contains(p)) return 0;
  const json& v = value.at(p);
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}

// The query statistics of the last failed poll, when it carried any.
json last_query_stats(const std::optional<json>& last_report) {
  if (!last_report || !last_report->is_object()) return json::object();
  const auto report = last_report->find("report");
  if (report == last_report->end() || !report->is_object()) return json::object();
  const auto stats = report->find("query_stats");
  if (stats == report->end() || !stats->is_object()) return json::object();
  return *stats;
}

}  // namespace

RefActionPollState poll_state_new(const RefEntry& entry, bool allow_focus_change,
                                  bool allow_cursor_move) {
  RefActionPollState state;
  if (entry.bounds_hash) {
    state.expect_bounds_hash = !allow_focus_change && !allow_cursor_move;
    state.expected_bounds_hash = *entry.bounds_hash;
  }
  return state;
}

json merge_details(const AdapterError& error) {
  if (!error.details) return json::object();
  if (error.details->is_object()) return *error.details;
  return json{{"error_details", *error.details}};
}

AdapterError deadline_report(const RefActionPollState& state, const Deadline& deadline) {
  const std::uint64_t elapsed = deadline_elapsed_ms(deadline);
  if (state.live_read_incomplete == true) {
    const json stats = last_query_stats(state.last_report);
    auto error =
        adapter_error(ErrorCode::ActionFailed,
                      "Live reads were incomplete before actionability could be determined");
    error = with_suggestion(
        std::move(error),
        "Re-snapshot the window and act on a fresh ref once live reads are complete.");
    return with_details(
        std::move(error),
        json{{"kind", "live_read_incomplete"},
             {"retryable", false},
             {"timeout_ms", deadline.timeout_ms},
             {"elapsed_ms", elapsed},
             {"native_read_failures", unsigned_at(stats, "/reads/native_read_failures")},
             {"nodes_visited", unsigned_at(stats, "/traversal/nodes_visited")},
             {"last_report", state.last_report ? *state.last_report : json(nullptr)}});
  }
  if (!state.last_error) {
    json details{{"kind", "actionability_timeout"},
                 {"timeout_ms", deadline.timeout_ms},
                 {"elapsed_ms", elapsed}};
    if (state.last_report) details["last_report"] = *state.last_report;
    if (state.transient_ambiguity) details["transient_ambiguity"] = true;
    auto error = adapter_error(ErrorCode::Timeout,
                               "Target did not become actionable within the wait budget");
    error = with_suggestion(std::move(error), "The target application may be busy or unresponsive");
    return with_details(std::move(error), std::move(details));
  }
  AdapterError error = *state.last_error;
  json details = merge_details(error);
  details["elapsed_ms"] = elapsed;
  if (state.transient_ambiguity) details["transient_ambiguity"] = true;
  return with_details(std::move(error), std::move(details));
}

std::optional<AdapterError> poll_deadline_report(const RefActionPollState& state,
                                                 const Deadline& deadline) {
  if (!deadline_is_expired(deadline)) return std::nullopt;
  return deadline_report(state, deadline);
}

AdapterError attach_wait_counts(AdapterError error, std::uint64_t resolve_attempts,
                                std::uint64_t preflight_attempts) {
  json details = merge_details(error);
  details["auto_wait"] = json{{"read_only_resolve_attempts", resolve_attempts},
                              {"read_only_preflight_attempts", preflight_attempts}};
  return with_details(std::move(error), std::move(details));
}

AdapterError attach_refusal(AdapterError error, const std::optional<AdapterError>& refusal) {
  if (!refusal) return error;
  json record{{"code", error_code_of(*refusal)}, {"message", automation_error_text(*refusal)}};
  if (refusal->details) record["details"] = *refusal->details;
  json details = merge_details(error);
  details["refusal"] = std::move(record);
  return with_details(std::move(error), std::move(details));
}

AdapterError not_dispatched(AdapterError error) {
  if (error.delivery == DispatchDisposition::Unknown) {
    error.delivery = DispatchDisposition::NotDelivered;
  }
  return error;
}

}  // namespace tendril
