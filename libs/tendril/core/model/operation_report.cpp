#include "tendril/core/model/operation_report.hpp"

#include <cmath>

namespace tendril {
namespace {

OperationStep semantic_success(std::string_view label) {
  OperationStep step = succeeded_step(label);
  step.mechanism = StepMechanism::SemanticApi;
  return step;
}

}  // namespace

OperationStep succeeded_step(std::string_view label) {
  return OperationStep{std::string(label), StepOutcome::Succeeded, std::nullopt, std::nullopt};
}

OperationStep skipped_step(std::string_view label) {
  return OperationStep{std::string(label), StepOutcome::Skipped, std::nullopt, std::nullopt};
}

OperationStep axvalue_attempted_step() {
  return OperationStep{"AXValue", StepOutcome::Attempted, std::nullopt, std::nullopt};
}

OperationReport operation_report_new(std::string_view action) {
  OperationReport report;
  report.action = std::string(action);
  return report;
}

OperationReport operation_report_not_delivered(std::string_view action) {
  OperationReport report = operation_report_new(action);
  report.disposition = DispatchDisposition::NotDelivered;
  return report;
}

OperationReport report_with_steps(OperationReport report, std::vector<OperationStep> steps) {
  report.steps = std::move(steps);
  return report;
}

OperationReport with_target_identity_unavailable(OperationReport report) {
  if (!report.details || !report.details->is_object()) report.details = nlohmann::json::object();
  (*report.details)["target_identity"] = "process_instance_unavailable";
  return report;
}

OperationReport close_app_report() {
  OperationReport report = operation_report_new("close-app");
  OperationStep exit = semantic_success("process_exit");
  exit.verified = true;
  report.steps = {semantic_success("terminate_request"), exit};
  report.disposition = DispatchDisposition::DeliveredVerified;
  report.details = nlohmann::json{{"evidence", "process_instance_exited"}};
  return report;
}

OperationReport close_app_not_running_report() {
  OperationReport report = operation_report_not_delivered("close-app");
  report.details = nlohmann::json{{"evidence", "process_instance_not_running"}};
  return report;
}

OperationReport window_operation_report(WindowOperationKind kind,
                                        const std::optional<WindowVerification>& verification) {
  struct Names {
    std::string_view action, label;
  };
  static constexpr Names kNames[] = {{"resize-window", "window_resize"},
                                     {"move-window", "window_move"},
                                     {"minimize", "window_minimize"},
                                     {"maximize", "window_maximize"},
                                     {"restore", "window_restore"}};
  const Names& names = kNames[static_cast<std::size_t>(kind)];
  OperationReport report = operation_report_new(names.action);
  OperationStep step = semantic_success(names.label);
  if (verification) {
    step.verified = true;
    report.disposition = DispatchDisposition::DeliveredVerified;
    nlohmann::json details{{"verification_scope", verification->scope}};
    if (verification->units) {
      const double tolerance = verification->tolerance.value_or(NAN);
      details["tolerance"] = std::isfinite(tolerance) ? nlohmann::json(tolerance) : nullptr;
      details["units"] = *verification->units;
    }
    report.details = std::move(details);
  }
  report.steps = {step};
  return report;
}

OperationReport clipboard_operation_report(std::string_view action, bool verified) {
  OperationReport report = operation_report_new(action);
  OperationStep step = semantic_success("clipboard_write");
  if (verified) {
    step.verified = true;
    report.disposition = DispatchDisposition::DeliveredVerified;
    report.details = nlohmann::json{{"verification_scope", "clipboard_content"}};
  }
  report.steps = {step};
  report.target = ClipboardTarget{};
  return report;
}

nlohmann::json dispatch_target_json(const DispatchTarget& target) {
  struct Visitor {
    nlohmann::json operator()(const ReportWindowTarget& t) const {
      return {{"kind", "window"},
              {"id", t.id},
              {"title", t.title},
              {"process", process_target_json(t.process)}};
    }
    nlohmann::json operator()(const AppTarget& t) const {
      return {{"kind", "app"}, {"name", t.name}, {"process", process_target_json(t.process)}};
    }
    nlohmann::json operator()(const PointerTarget& t) const {
      return {{"kind", "pointer"}, {"point", point_to_json(t.point.x, t.point.y)}};
    }
    nlohmann::json operator()(const DragTarget& t) const {
      return {{"kind", "drag"},
              {"from", point_to_json(t.from.x, t.from.y)},
              {"to", point_to_json(t.to.x, t.to.y)}};
    }
    nlohmann::json operator()(const ClipboardTarget&) const { return {{"kind", "clipboard"}}; }
  };
  return std::visit(Visitor{}, target);
}

AdapterError dispatch_report_details(AdapterError error, const DispatchTarget& target,
                                     const OperationStep& step) {
  nlohmann::json details = nlohmann::json::object();
  if (error.details) {
    if (!error.details->is_object()) return error;
    details = *error.details;
  }
  details["target"] = dispatch_target_json(target);
  if (error.delivery == DispatchDisposition::DeliveredUnverified) {
    details["steps"] = nlohmann::json::array({serialize_operation_step(step)});
  }
  return with_details(std::move(error), std::move(details));
}

nlohmann::json serialize_operation_step(const OperationStep& step) {
  static constexpr std::string_view kOutcomes[] = {"attempted", "skipped", "succeeded"};
  nlohmann::json o{{"label", step.label},
                   {"outcome", kOutcomes[static_cast<std::size_t>(step.outcome)]}};
  if (step.mechanism) {
    o["mechanism"] =
        *step.mechanism == StepMechanism::SemanticApi ? "semantic_api" : "physical_synthetic";
  }
  if (step.verified) o["verified"] = *step.verified;
  return o;
}

nlohmann::json serialize_surface_record(const SurfaceRecord& s) {
  nlohmann::json o{{"id", s.id}, {"type", s.type}};
  if (s.title) o["title"] = *s.title;
  if (s.item_count) o["item_count"] = *s.item_count;
  if (!s.unclassified.empty()) o["unclassified"] = s.unclassified;
  return o;
}

nlohmann::json serialize_operation_report(const OperationReport& report) {
  nlohmann::json o{{"action", report.action},
                   {"disposition", disposition_json(report.disposition)}};
  if (!report.steps.empty()) {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& s : report.steps) steps.push_back(serialize_operation_step(s));
    o["steps"] = std::move(steps);
  }
  if (!report.surfaces.empty()) {
    nlohmann::json surfaces = nlohmann::json::array();
    for (const auto& s : report.surfaces) surfaces.push_back(serialize_surface_record(s));
    o["surfaces"] = std::move(surfaces);
  }
  if (report.post_state) o["post_state"] = serialize_element_state(*report.post_state);
  if (report.details) o["details"] = *report.details;
  return o;
}

}  // namespace tendril
