#include "tendril/core/response/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tendril {
namespace {

constexpr std::array<std::string_view, kErrorCodeCount> kCodeNames = {
    "PERM_DENIED",
    "ELEMENT_NOT_FOUND",
    "APP_NOT_FOUND",
    "ACTION_FAILED",
    "ACTION_NOT_SUPPORTED",
    "STALE_REF",
    "AMBIGUOUS_TARGET",
    "WINDOW_NOT_FOUND",
    "PLATFORM_NOT_SUPPORTED",
    "TIMEOUT",
    "INVALID_ARGS",
    "NOTIFICATION_NOT_FOUND",
    "SNAPSHOT_NOT_FOUND",
    "SANDBOX_NOT_FOUND",
    "POLICY_DENIED",
    "APP_UNRESPONSIVE",
    "INTERNAL",
};

constexpr std::string_view kBusySuggestion = "The target application may be busy or unresponsive";

AdapterError build(ErrorCode code, std::string_view message, std::string_view suggestion,
                   bool mark_not_delivered) {
  AdapterError e = adapter_error(code, message);
  if (!suggestion.empty()) e = with_suggestion(std::move(e), suggestion);
  if (mark_not_delivered) e.delivery = DispatchDisposition::NotDelivered;
  return e;
}

// Internal trouble keeps code INTERNAL; only its presentation tells the sources apart.
AdapterError internal(ErrorSource source, std::string_view message) {
  AdapterError e = adapter_error(ErrorCode::Internal, message);
  e.source = source;
  return e;
}

}  // namespace

std::string_view error_code_name(ErrorCode code) {
  return kCodeNames[static_cast<std::size_t>(code)];
}

AdapterError adapter_error(ErrorCode code, std::string_view message) {
  AdapterError e;
  e.code = code;
  e.message = std::string(message);
  return e;
}

AdapterError with_suggestion(AdapterError error, std::string_view text) {
  error.suggestion = std::string(text);
  return error;
}

AdapterError with_details(AdapterError error, nlohmann::json details) {
  if (details.is_object()) {
    auto it = details.find("retryable");
    if (it != details.end() && it->is_boolean()) {
      error.retry = it->get<bool>() ? RetryDisposition::Safe : RetryDisposition::Unsafe;
    }
  }
  error.details = std::move(details);
  return error;
}

AdapterError with_error_cause(AdapterError error, std::string_view text) {
  error.cause = std::string(text);
  return error;
}

AdapterError not_delivered(AdapterError error) {
  error.delivery = DispatchDisposition::NotDelivered;
  return error;
}

AdapterError io_error_from_errno(int err) {
  AdapterError e = io_error(IoKind::Other, std::strerror(err));
  e.os_code = err;
  switch (err) {
    case ENOENT:
      e.io_kind = IoKind::NotFound;
      break;
    case EACCES:
    case EPERM:
      e.io_kind = IoKind::PermissionDenied;
      break;
    case EEXIST:
      e.io_kind = IoKind::AlreadyExists;
      break;
    case EAGAIN:
      e.io_kind = IoKind::WouldBlock;
      break;
    case EINTR:
      e.io_kind = IoKind::Interrupted;
      break;
    default:
      break;
  }
  return e;
}

AdapterError io_error(IoKind kind, std::string_view message) {
  AdapterError e = internal(ErrorSource::Io, message);
  e.io_kind = kind;
  return e;
}

AdapterError json_error(const pelto::json::JsonError& error) {
  return internal(ErrorSource::Json, error.message);
}

AdapterError message_error(std::string_view text) { return internal(ErrorSource::Message, text); }

std::string_view error_code_of(const AdapterError& error) {
  if (error.source == ErrorSource::Io && error.io_kind == IoKind::PermissionDenied) {
    return error_code_name(ErrorCode::PermDenied);
  }
  return error_code_name(error.code);
}

std::string automation_error_text(const AdapterError& error) {
  switch (error.source) {
    case ErrorSource::Io:
      return "IO error: " + error.message;
    case ErrorSource::Json:
      return "JSON error: " + error.message;
    default:
      return error.message;
  }
}

AdapterError into_adapter_error(AdapterError error) {
  if (error.source == ErrorSource::Structured) return error;
  return adapter_error(ErrorCode::Internal, automation_error_text(error));
}

std::string error_one_line(const AdapterError& error) {
  std::string out = fmt::format("{}: {}", error_code_of(error), automation_error_text(error));
  if (error.suggestion) out += fmt::format(" ({})", *error.suggestion);
  return out;
}

AdapterError app_busy_timeout_error(std::string_view message) {
  return build(ErrorCode::Timeout, message, kBusySuggestion, false);
}

AdapterError stale_ref_error(std::string_view message) {
  return build(ErrorCode::StaleRef, message,
               "Run 'snapshot' to refresh, then retry with the updated ref.", true);
}

AdapterError app_unresponsive_error(std::string_view app_name) {
  return build(ErrorCode::AppUnresponsive,
               fmt::format("Application '{}' is not responding", app_name),
               "Wait for the app to recover or force-quit it before retrying automation", true);
}

AdapterError platform_unsupported_error(std::string_view feature) {
  return build(
      ErrorCode::PlatformNotSupported, fmt::format("{} is not supported on this platform", feature),
      "Use a platform/build that advertises this capability or choose a supported command", true);
}

AdapterError io_error_to_adapter_error(const AdapterError& error) {
  return adapter_error(ErrorCode::Internal, error.message);
}

AdapterError policy_denied_error(std::string_view message, bool cursor_denied,
                                 bool explicit_alternative) {
  std::string_view suggestion;
  if (explicit_alternative) {
    suggestion = "Use an explicit mouse/focus command if physical interaction is intended";
  } else if (cursor_denied) {
    suggestion =
        "Enable cursor movement in the interaction policy to permit cursor-driven actions (CLI: "
        "--headed; FFI: set allow_cursor_move in the policy), or use an explicit mouse command if "
        "physical input is intended";
  } else {
    suggestion =
        "Headless mode allows only accessibility-backed actions; enable physical interaction in "
        "the policy (CLI: --headed) only if cursor/focus movement is intended, otherwise refresh "
        "the snapshot or target an element with the needed semantic action";
  }
  return build(ErrorCode::PolicyDenied, message, suggestion, true);
}

AdapterError ambiguous_target_error_from(std::string message) {
  AdapterError e;
  e.code = ErrorCode::AmbiguousTarget;
  e.message = std::move(message);
  e.suggestion = "Re-run a snapshot to refresh refs, then retry with a more specific ref";
  e.delivery = DispatchDisposition::NotDelivered;
  return e;
}

AdapterError element_not_found_error(std::string_view ref_text) {
  return build(ErrorCode::ElementNotFound,
               fmt::format("Element {} could not be resolved", ref_text),
               "Re-run a snapshot to obtain fresh refs, then retry with the new ref", true);
}

AdapterError accessibility_permission_error() {
  return build(ErrorCode::PermDenied, "Accessibility permission not granted",
               "Run tendril permissions to see which permission is denied and how to grant it. On "
               "macOS, tendril permissions --guide opens System Settings with a guide",
               true);
}

AdapterError notification_not_found_error(std::size_t index) {
  return build(ErrorCode::NotificationNotFound,
               fmt::format("Notification at index {} not found", index),
               "Notification may have been dismissed or expired. Re-run a notification list to see "
               "current notifications (CLI: list-notifications; FFI: tn_list_notifications)",
               true);
}

AdapterError surface_absent_error(std::string_view surface, std::string_view message) {
  // Every surface but the menu gets the menu-bar hint, word for word.
  const std::string_view suggestion =
      surface == "menu"
          ? "Open the menu, then take a fresh snapshot with --surface menu"
          : "Ensure the application exposes the menubar surface, then take a fresh snapshot with "
            "--surface menubar";
  AdapterError e = build(ErrorCode::ElementNotFound, message, suggestion, false);
  return with_details(
      std::move(e),
      nlohmann::json{{"complete", true}, {"kind", "surface_absent"}, {"surface", surface}});
}

}  // namespace tendril
