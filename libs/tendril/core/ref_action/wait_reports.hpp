#pragma once
// What the act-on-reference loop learns while it waits, and the evidence it attaches to the
// errors it returns: the report when the wait budget runs out, the wait counters and the last
// attempt that was refused and retried.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

// One wait phase of the loop.
struct RefActionPollState {
  bool expect_bounds_hash = false;
  std::uint64_t expected_bounds_hash = 1;
  std::optional<AdapterError> last_error;
  std::optional<nlohmann::json> last_report;  // {"phase": "resolve" | "preflight", ...}
  std::uint64_t read_only_resolve_attempts = 0;
  std::uint64_t read_only_preflight_attempts = 0;
  bool transient_ambiguity = false;
  // True exactly while every failure of the phase was an incomplete live read.
  std::optional<bool> live_read_incomplete;
  std::optional<AdapterError> last_refusal;
};

// A fresh phase: the saved bounds are expected to hold unless the policy lets the pointer or the
// focus move, which may move them.
RefActionPollState poll_state_new(const RefEntry& entry, bool allow_focus_change,
                                  bool allow_cursor_move);

// Nothing while the deadline has time left, else the report of the wait that ran out.
std::optional<AdapterError> poll_deadline_report(const RefActionPollState& state,
                                                 const Deadline& deadline);
// The report itself, whatever the deadline says.
AdapterError deadline_report(const RefActionPollState& state, const Deadline& deadline);

// The error's details as an object: none becomes empty, another value moves under
// "error_details".
nlohmann::json merge_details(const AdapterError& error);

AdapterError attach_wait_counts(AdapterError error, std::uint64_t resolve_attempts,
                                std::uint64_t preflight_attempts);
AdapterError attach_refusal(AdapterError error, const std::optional<AdapterError>& refusal);
// For an error met before anything was dispatched: one that says nothing of its delivery
// delivered nothing.
AdapterError not_dispatched(AdapterError error);

}  // namespace tendril
