#pragma once
// An action run as an ordered list of strategies: each step is tried in turn until one of them
// delivers the action (and, where it can tell, verifies it). Every step that ran is recorded;
// physical steps run only when headed input may also move the cursor.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tendril/core/model/operation_report.hpp"
#include "tendril/macos/actions/physical_target.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

enum class ChainStepOutcome {
  NotApplicable,
  AlreadySatisfied,
  Performed,
  PerformedUnobserved,
  Verified
};

struct ChainContext {
  Deadline deadline;
  std::optional<std::string> value;  // the value to write or reach
  std::optional<Point> verified_point;
};

using ChainRoutine =
    std::function<AdapterResult<ChainStepOutcome>(const dt::AxRef&, const Deadline&)>;

struct NamedActionStep {
  std::string action;
};
struct BoolWriteStep {
  std::string attribute;
  bool value = false;
};
struct ValueWriteStep {
  std::string attribute;
};
struct IncrementToTargetStep {};
struct KeyboardClearStep {};
struct CustomStep {
  std::string label;
  ChainRoutine routine;
};
struct PhysicalClickStep {
  MouseButton button = MouseButton::Left;
  std::int32_t count = 1;
};
using ChainStep =
    std::variant<NamedActionStep, BoolWriteStep, ValueWriteStep, IncrementToTargetStep,
                 KeyboardClearStep, CustomStep, PhysicalClickStep>;

struct ActionChain {
  std::vector<ChainStep> steps;
  std::string suggestion;  // attached when every step is exhausted
  bool continue_after_unverified = false;
};

AdapterResult<std::vector<OperationStep>> run_value_write_chain(
    const Platform& p, const dt::AxRef& element, const ActionChain& chain,
    const ChainContext& context, bool headed, bool allow_cursor_move);

// One named accessibility action with its effect checked: not advertised or unsupported is
// not applicable; an answer that leaves the outcome open waits up to 400 ms for an effect.
AdapterResult<ChainStepOutcome> perform_named_ax_action(dt::Accessibility& ax,
                                                        const dt::AxRef& element,
                                                        std::string_view action,
                                                        const Deadline& deadline);
// Steps the control toward the context's value with AXIncrement or AXDecrement.
AdapterResult<ChainStepOutcome> increment_to_target(dt::Accessibility& ax, const dt::AxRef& element,
                                                    const ChainContext& context);

}  // namespace tendril::macos
