#include "tendril/core/response/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <utility>

#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {
namespace {

TEST(ErrorCodes, EachCodeHasItsOwnName) {
  const std::pair<ErrorCode, std::string_view> names[] = {
      {ErrorCode::PermDenied, "PERM_DENIED"},
      {ErrorCode::ElementNotFound, "ELEMENT_NOT_FOUND"},
      {ErrorCode::AppNotFound, "APP_NOT_FOUND"},
      {ErrorCode::ActionFailed, "ACTION_FAILED"},
      {ErrorCode::ActionNotSupported, "ACTION_NOT_SUPPORTED"},
      {ErrorCode::StaleRef, "STALE_REF"},
      {ErrorCode::AmbiguousTarget, "AMBIGUOUS_TARGET"},
      {ErrorCode::WindowNotFound, "WINDOW_NOT_FOUND"},
      {ErrorCode::PlatformNotSupported, "PLATFORM_NOT_SUPPORTED"},
      {ErrorCode::Timeout, "TIMEOUT"},
      {ErrorCode::InvalidArgs, "INVALID_ARGS"},
      {ErrorCode::NotificationNotFound, "NOTIFICATION_NOT_FOUND"},
      {ErrorCode::SnapshotNotFound, "SNAPSHOT_NOT_FOUND"},
      {ErrorCode::SandboxNotFound, "SANDBOX_NOT_FOUND"},
      {ErrorCode::PolicyDenied, "POLICY_DENIED"},
      {ErrorCode::AppUnresponsive, "APP_UNRESPONSIVE"},
      {ErrorCode::Internal, "INTERNAL"},
  };
  EXPECT_EQ(std::size(names), kErrorCodeCount);
  for (const auto& [code, name] : names) EXPECT_EQ(error_code_name(code), name);
}

TEST(Builders, DetailsSetRetryOnlyFromBooleanRetryable) {
  struct Case {
    nlohmann::json details;
    RetryDisposition expected;
  };
  const Case cases[] = {
      {{{"retryable", true}}, RetryDisposition::Safe},
      {{{"retryable", false}}, RetryDisposition::Unsafe},
      {{{"retryable", "yes"}}, RetryDisposition::Unknown},
      {{{"other", 1}}, RetryDisposition::Unknown},
      {"retryable", RetryDisposition::Unknown},
  };
  for (const auto& c : cases) {
    auto e = with_details(adapter_error(ErrorCode::Internal, "x"), c.details);
    EXPECT_EQ(e.retry, c.expected) << c.details.dump();
    EXPECT_EQ(*e.details, c.details);
  }
  auto twice =
      with_details(with_details(adapter_error(ErrorCode::Internal, "x"), {{"a", 1}}), {{"b", 2}});
  EXPECT_EQ(pelto::json::dump(*twice.details), R"({"b":2})");
  // A later details object without the key keeps the disposition the first one set.
  auto kept = with_details(
      with_details(adapter_error(ErrorCode::Internal, "x"), {{"retryable", true}}), {{"b", 2}});
  EXPECT_EQ(kept.retry, RetryDisposition::Safe);
}

TEST(Builders, OneLineForms) {
  auto e = adapter_error(ErrorCode::StaleRef, "gone");
  EXPECT_EQ(error_one_line(e), "STALE_REF: gone");
  e = with_suggestion(std::move(e), "first");
  e = with_suggestion(std::move(e), "retake");
  EXPECT_EQ(error_one_line(e), "STALE_REF: gone (retake)");
  e = with_error_cause(std::move(e), "because");
  EXPECT_EQ(e.cause, "because");
  EXPECT_EQ(e.retry, RetryDisposition::Unknown);
  EXPECT_EQ(e.delivery, DispatchDisposition::Unknown);
}

TEST(AutomationErrors, CodesAndDisplay) {
  const AdapterError denied = io_error_from_errno(EACCES);
  EXPECT_EQ(denied.io_kind, IoKind::PermissionDenied);
  const AdapterError& io = denied;
  EXPECT_EQ(error_code_of(io), "PERM_DENIED");
  AdapterError converted = into_adapter_error(io);
  EXPECT_EQ(converted.code, ErrorCode::Internal);
  EXPECT_EQ(converted.message, "IO error: " + denied.message);
  EXPECT_EQ(error_one_line(io), "PERM_DENIED: IO error: " + denied.message);

  AdapterError json = json_error(pelto::json::JsonError{"bad"});
  EXPECT_EQ(error_code_of(json), "INTERNAL");
  EXPECT_EQ(automation_error_text(json), "JSON error: bad");
  AdapterError msg = message_error("trace writer lock poisoned");
  EXPECT_EQ(automation_error_text(msg), "trace writer lock poisoned");
  EXPECT_EQ(error_code_of(io_error_from_errno(ENOENT)), "INTERNAL");

  AdapterError adapter = with_suggestion(adapter_error(ErrorCode::Timeout, "slow"), "wait");
  EXPECT_EQ(automation_error_text(adapter), "slow");
  EXPECT_EQ(error_code_of(adapter), "TIMEOUT");
  EXPECT_EQ(into_adapter_error(adapter).suggestion, "wait");
}

TEST(Constructors, Catalogue) {
  struct Case {
    AdapterError error;
    ErrorCode code;
    std::string_view message;
    std::string_view suggestion_start;
    DispatchDisposition delivery;
  };
  const Case cases[] = {
      {app_busy_timeout_error("busy"), ErrorCode::Timeout, "busy",
       "The target application may be busy", DispatchDisposition::Unknown},
      {stale_ref_error("old"), ErrorCode::StaleRef, "old",
       "Run 'snapshot' to refresh, then retry with the updated ref.",
       DispatchDisposition::NotDelivered},
      {app_unresponsive_error("Mail"), ErrorCode::AppUnresponsive,
       "Application 'Mail' is not responding", "Wait for the app to recover",
       DispatchDisposition::NotDelivered},
      {platform_unsupported_error("process_state"), ErrorCode::PlatformNotSupported,
       "process_state is not supported on this platform", "Use a platform/build",
       DispatchDisposition::NotDelivered},
      {io_error_to_adapter_error(io_error(IoKind::Other, "disk full")), ErrorCode::Internal,
       "disk full", "", DispatchDisposition::Unknown},
      {ambiguous_target_error_from("two"), ErrorCode::AmbiguousTarget, "two",
       "Re-run a snapshot to refresh refs, then retry with a more specific ref",
       DispatchDisposition::NotDelivered},
      {element_not_found_error("@s1:e2"), ErrorCode::ElementNotFound,
       "Element @s1:e2 could not be resolved", "Re-run a snapshot to obtain fresh refs",
       DispatchDisposition::NotDelivered},
      {accessibility_permission_error(), ErrorCode::PermDenied,
       "Accessibility permission not granted", "Run tendril permissions",
       DispatchDisposition::NotDelivered},
      {notification_not_found_error(3), ErrorCode::NotificationNotFound,
       "Notification at index 3 not found", "Notification may have been dismissed",
       DispatchDisposition::NotDelivered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.message;
    EXPECT_EQ(c.error.message, c.message);
    if (c.suggestion_start.empty()) {
      EXPECT_FALSE(c.error.suggestion) << c.message;
    } else {
      ASSERT_TRUE(c.error.suggestion) << c.message;
      EXPECT_TRUE(c.error.suggestion->starts_with(c.suggestion_start)) << *c.error.suggestion;
    }
    EXPECT_EQ(c.error.delivery, c.delivery) << c.message;
    EXPECT_FALSE(c.error.details) << c.message;
  }
}

TEST(Constructors, PolicyDeniedSuggestionOrder) {
  EXPECT_EQ(*policy_denied_error("m", true, true).suggestion,
            "Use an explicit mouse/focus command if physical interaction is intended");
  EXPECT_TRUE(
      policy_denied_error("m", true, false).suggestion->starts_with("Enable cursor movement"));
  EXPECT_TRUE(
      policy_denied_error("m", false, false).suggestion->starts_with("Headless mode allows"));
  EXPECT_EQ(policy_denied_error("m", false, false).delivery, DispatchDisposition::NotDelivered);
}

TEST(Constructors, SurfaceAbsent) {
  auto bar = surface_absent_error(surface_kind_name(SurfaceKind::Menubar), "no menu bar");
  EXPECT_EQ(pelto::json::dump(*bar.details),
            R"({"complete":true,"kind":"surface_absent","surface":"menubar"})");
  EXPECT_EQ(*bar.suggestion,
            "Ensure the application exposes the menubar surface, then take a fresh snapshot with "
            "--surface "
            "menubar");
  auto menu = surface_absent_error(surface_kind_name(SurfaceKind::Menu), "no menu");
  EXPECT_EQ(*menu.suggestion, "Open the menu, then take a fresh snapshot with --surface menu");
  auto tray = surface_absent_error(surface_kind_name(SurfaceKind::SystemTray), "none");
  EXPECT_EQ((*tray.details)["surface"], "system-tray");
  EXPECT_TRUE(tray.suggestion->ends_with("--surface menubar"));
}

TEST(Constructors, DeadlineExceededDetails) {
  Instant now{1000, 0};
  ScopedClockOverride clock([&] { return now; });
  auto d = deadline_after_ms(2000).value();
  now = Instant{1002, 500'000'000};
  auto e = deadline_exceeded_error(d);
  EXPECT_EQ(e.code, ErrorCode::Timeout);
  EXPECT_EQ(e.message, "Operation exceeded its deadline");
  EXPECT_EQ(*e.suggestion, "The target application may be busy or unresponsive");
  EXPECT_EQ(pelto::json::dump(*e.details),
            R"({"elapsed_ms":2500,"kind":"deadline","timeout_ms":2000})");
  now = Instant{999, 0};
  EXPECT_EQ((*deadline_exceeded_error(d).details)["elapsed_ms"], 0);
}

}  // namespace
}  // namespace tendril
