#include "tendril/core/model/operation_report.hpp"

#include <gtest/gtest.h>

namespace tendril {
namespace {

std::string dump(const OperationReport& r) {
  return pelto::json::dump(serialize_operation_report(r));
}

TEST(OperationReport, MinimalForms) {
  EXPECT_EQ(
      dump(operation_report_new("click")),
      R"({"action":"click","disposition":{"delivery":"delivered_unverified","retry":"unsafe"}})");
  EXPECT_EQ(dump(operation_report_not_delivered("click")),
            R"({"action":"click","disposition":{"delivery":"not_delivered","retry":"safe"}})");
}

TEST(OperationReport, StepsAndSurfaces) {
  auto r = report_with_steps(operation_report_new("set-value"), {skipped_step("old")});
  r = report_with_steps(std::move(r), {axvalue_attempted_step(), succeeded_step("focus")});
  r.surfaces.push_back(SurfaceRecord{"m1", "menu", std::nullopt, 4, {}});
  r.post_state = ElementState{"textfield", {}, std::string("hi"), true, std::nullopt, std::nullopt};
  EXPECT_EQ(
      dump(r),
      R"({"action":"set-value","disposition":{"delivery":"delivered_unverified","retry":"unsafe"},)"
      R"("post_state":{"enabled":true,"role":"textfield","value":"hi"},)"
      R"("steps":[{"label":"AXValue","outcome":"attempted"},{"label":"focus","outcome":"succeeded"}],)"
      R"("surfaces":[{"id":"m1","item_count":4,"type":"menu"}]})");
}

TEST(OperationReport, TargetIdentityUnavailable) {
  auto r = close_app_report();
  r = with_target_identity_unavailable(std::move(r));
  EXPECT_EQ(
      pelto::json::dump(*r.details),
      R"({"evidence":"process_instance_exited","target_identity":"process_instance_unavailable"})");
  auto text = operation_report_new("x");
  text.details = "plain";
  text = with_target_identity_unavailable(std::move(text));
  EXPECT_EQ(pelto::json::dump(*text.details),
            R"({"target_identity":"process_instance_unavailable"})");
}

TEST(OperationReport, FixedReports) {
  EXPECT_EQ(
      dump(close_app_report()),
      R"({"action":"close-app","details":{"evidence":"process_instance_exited"},)"
      R"("disposition":{"delivery":"delivered_verified","retry":"unsafe"},"steps":[)"
      R"({"label":"terminate_request","mechanism":"semantic_api","outcome":"succeeded"},)"
      R"({"label":"process_exit","mechanism":"semantic_api","outcome":"succeeded","verified":true}]})");
  EXPECT_EQ(dump(close_app_not_running_report()),
            R"({"action":"close-app","details":{"evidence":"process_instance_not_running"},)"
            R"("disposition":{"delivery":"not_delivered","retry":"safe"}})");

  auto resize = window_operation_report(
      WindowOperationKind::Resize, WindowVerification{"window_frame", 2.0, std::string("points")});
  EXPECT_EQ(
      dump(resize),
      R"({"action":"resize-window","details":{"tolerance":2.0,"units":"points","verification_scope":)"
      R"("window_frame"},"disposition":{"delivery":"delivered_verified","retry":"unsafe"},"steps":[)"
      R"({"label":"window_resize","mechanism":"semantic_api","outcome":"succeeded","verified":true}]})");
  auto moved = window_operation_report(WindowOperationKind::Move,
                                       WindowVerification{"window_frame", 2.0, {}});
  EXPECT_EQ(pelto::json::dump(*moved.details), R"({"verification_scope":"window_frame"})");
  auto restore = window_operation_report(WindowOperationKind::Restore, std::nullopt);
  EXPECT_EQ(
      dump(restore),
      R"({"action":"restore","disposition":{"delivery":"delivered_unverified","retry":"unsafe"},)"
      R"("steps":[{"label":"window_restore","mechanism":"semantic_api","outcome":"succeeded"}]})");
  auto nan_tolerance = window_operation_report(WindowOperationKind::Maximize,
                                               WindowVerification{"s", NAN, std::string("px")});
  EXPECT_TRUE((*nan_tolerance.details)["tolerance"].is_null());

  EXPECT_EQ(pelto::json::dump(*clipboard_operation_report("clipboard-set", true).details),
            R"({"verification_scope":"clipboard_content"})");
  auto unverified = clipboard_operation_report("clipboard-clear", false);
  EXPECT_FALSE(unverified.details);
  EXPECT_EQ(unverified.disposition, DispatchDisposition::DeliveredUnverified);
}

TEST(DispatchReportDetails, AddsTargetAndStepsByDelivery) {
  const OperationStep step = succeeded_step("window_move");
  const DispatchTarget window = ReportWindowTarget{"w-3", "Doc", process_target_new(7, "tok")};

  auto not_sent = not_delivered(adapter_error(ErrorCode::ActionFailed, "x"));
  not_sent = dispatch_report_details(std::move(not_sent), window, step);
  EXPECT_EQ(
      pelto::json::dump(*not_sent.details),
      R"({"target":{"id":"w-3","kind":"window","process":{"instance":"tok","pid":7},"title":"Doc"}})");

  auto sent = with_details(adapter_error(ErrorCode::ActionFailed, "x"), {{"retryable", false}});
  sent.delivery = DispatchDisposition::DeliveredUnverified;
  sent = dispatch_report_details(std::move(sent), PointerTarget{{1, 2}}, step);
  EXPECT_EQ(pelto::json::dump(*sent.details),
            R"({"retryable":false,"steps":[{"label":"window_move","outcome":"succeeded"}],)"
            R"("target":{"kind":"pointer","point":{"x":1.0,"y":2.0}}})");
  EXPECT_EQ(sent.retry, RetryDisposition::Unsafe);

  auto text = with_details(adapter_error(ErrorCode::ActionFailed, "x"), "raw");
  text = dispatch_report_details(std::move(text), ClipboardTarget{}, step);
  EXPECT_EQ(*text.details, "raw");

  EXPECT_EQ(pelto::json::dump(dispatch_target_json(DragTarget{{0, 0}, {3, 4}})),
            R"({"from":{"x":0.0,"y":0.0},"kind":"drag","to":{"x":3.0,"y":4.0}})");
  EXPECT_EQ(pelto::json::dump(dispatch_target_json(AppTarget{"Mail", process_target_new(1, "t")})),
            R"({"kind":"app","name":"Mail","process":{"instance":"t","pid":1}})");
}

}  // namespace
}  // namespace tendril
