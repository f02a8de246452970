#pragma once
// What a mutating operation did: its steps, the surfaces it touched, the element's
// state afterwards and whether it reached its target.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tendril/core/model/records.hpp"
#include "tendril/core/response/disposition.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

enum class StepOutcome : std::uint8_t { Attempted, Skipped, Succeeded };
enum class StepMechanism : std::uint8_t { SemanticApi, PhysicalSynthetic };

struct OperationStep {
  std::string label;
  StepOutcome outcome = StepOutcome::Attempted;
  std::optional<StepMechanism> mechanism;
  std::optional<bool> verified;
};

struct SurfaceRecord {
  std::string id;
  std::string type;
  std::optional<std::string> title;
  std::optional<std::uint64_t> item_count;
  std::vector<std::string> unclassified;
};

// What a dispatch aimed at.
struct ReportWindowTarget {
  std::string id;
  std::string title;
  ProcessTarget process;
};
struct AppTarget {
  std::string name;
  ProcessTarget process;
};
struct PointerTarget {
  Point point;
};
struct DragTarget {
  Point from;
  Point to;
};
struct ClipboardTarget {};
using DispatchTarget =
    std::variant<ReportWindowTarget, AppTarget, PointerTarget, DragTarget, ClipboardTarget>;

struct OperationReport {
  std::string action;
  std::vector<OperationStep> steps;
  std::vector<SurfaceRecord> surfaces;
  std::optional<ElementState> post_state;
  std::optional<nlohmann::json> details;
  DispatchDisposition disposition = DispatchDisposition::DeliveredUnverified;
  std::optional<DispatchTarget> target;
};

OperationStep succeeded_step(std::string_view label);
OperationStep skipped_step(std::string_view label);
OperationStep axvalue_attempted_step();

OperationReport operation_report_new(std::string_view action);
OperationReport operation_report_not_delivered(std::string_view action);
OperationReport report_with_steps(OperationReport report, std::vector<OperationStep> steps);
OperationReport with_target_identity_unavailable(OperationReport report);

OperationReport close_app_report();
OperationReport close_app_not_running_report();

enum class WindowOperationKind : std::uint8_t { Resize, Move, Minimize, Maximize, Restore };
struct WindowVerification {
  std::string scope;
  std::optional<double> tolerance;
  std::optional<std::string> units;
};
OperationReport window_operation_report(WindowOperationKind kind,
                                        const std::optional<WindowVerification>& verification);
OperationReport clipboard_operation_report(std::string_view action, bool verified);

nlohmann::json dispatch_target_json(const DispatchTarget& target);
// Adds "target" (and "steps" once the error's delivery is delivered_unverified) to the
// error's details object; an error whose details are not an object is returned unchanged.
AdapterError dispatch_report_details(AdapterError error, const DispatchTarget& target,
                                     const OperationStep& step);

nlohmann::json serialize_operation_step(const OperationStep& step);
nlohmann::json serialize_surface_record(const SurfaceRecord& surface);
nlohmann::json serialize_operation_report(const OperationReport& report);

}  // namespace tendril
