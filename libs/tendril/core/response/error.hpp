#pragma once
// The structured error every failure of the automation library is reported as,
// and the library's internal error that wraps it.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/json.hpp"
#include "tendril/core/model/disposition.hpp"
#include "tendril/core/model/vocabulary.hpp"

namespace tendril {

enum class ErrorCode : std::uint8_t {
  PermDenied,
  ElementNotFound,
  AppNotFound,
  ActionFailed,
  ActionNotSupported,
  StaleRef,
  AmbiguousTarget,
  WindowNotFound,
  PlatformNotSupported,
  Timeout,
  InvalidArgs,
  NotificationNotFound,
  SnapshotNotFound,
  SandboxNotFound,
  PolicyDenied,
  AppUnresponsive,
  Internal,
};
inline constexpr std::size_t kErrorCodeCount = 17;

// "PERM_DENIED", "ELEMENT_NOT_FOUND", ...: the only text form of a code.
std::string_view error_code_name(ErrorCode code);

struct AdapterError {
  std::string message;
  std::optional<std::string> suggestion;
  std::optional<std::string> cause;
  // In practice an object; its keys are written in byte order.
  std::optional<nlohmann::json> details;
  RetryDisposition retry = RetryDisposition::Unknown;
  DispatchDisposition delivery = DispatchDisposition::Unknown;
  ErrorCode code = ErrorCode::Internal;
};

template <class T>
using AdapterResult = std::expected<T, AdapterError>;

AdapterError adapter_error(ErrorCode code, std::string_view message);
AdapterError with_suggestion(AdapterError error, std::string_view text);
// Replaces the details whole; a boolean "retryable" in an object sets the retry disposition.
AdapterError with_details(AdapterError error, nlohmann::json details);
AdapterError with_error_cause(AdapterError error, std::string_view text);
AdapterError not_delivered(AdapterError error);
// The one-line form: "CODE: message" plus " (suggestion)" when there is one.
std::string error_one_line(const AdapterError& error);

// Kinds of file-system failures that callers branch on.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidData,
  WouldBlock,
  Interrupted,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
  int os_code = 0;  // errno, 0 when the refusal is the library's own
};

IoError io_error_from_errno(int err);
IoError io_error(IoKind kind, std::string_view message);

template <class T>
using IoResult = std::expected<T, IoError>;

struct MessageError {
  std::string text;
};

// The library's internal error: a structured error, or file, JSON or plain trouble.
struct AutomationError {
  std::variant<AdapterError, IoError, pelto::json::JsonError, MessageError> value;

  AutomationError(AdapterError e) : value(std::move(e)) {}            // NOLINT(runtime/explicit)
  AutomationError(IoError e) : value(std::move(e)) {}                 // NOLINT(runtime/explicit)
  AutomationError(pelto::json::JsonError e) : value(std::move(e)) {}  // NOLINT(runtime/explicit)
  AutomationError(MessageError e) : value(std::move(e)) {}            // NOLINT(runtime/explicit)

  const AdapterError* adapter() const { return std::get_if<AdapterError>(&value); }
  const IoError* io() const { return std::get_if<IoError>(&value); }
};

template <class T>
using AutomationResult = std::expected<T, AutomationError>;

// The code name for reporting: an I/O permission failure reads as "PERM_DENIED".
std::string_view error_code_of(const AutomationError& error);
// Structured errors pass through; anything else becomes INTERNAL with the display text.
AdapterError into_adapter_error(AutomationError error);
std::string automation_error_text(const AutomationError& error);
std::string automation_error_one_line(const AutomationError& error);

// Shared constructors.
struct Deadline;
AdapterError deadline_exceeded_error(const Deadline& deadline);
AdapterError app_busy_timeout_error(std::string_view message);
AdapterError stale_ref_error(std::string_view message);
AdapterError app_unresponsive_error(std::string_view app_name);
AdapterError platform_unsupported_error(std::string_view feature);
AdapterError io_error_to_adapter_error(const IoError& error);
AdapterError policy_denied_error(std::string_view message, bool cursor_denied,
                                 bool explicit_alternative);
AdapterError ambiguous_target_error_from(std::string message);
AdapterError element_not_found_error(std::string_view ref_text);
AdapterError accessibility_permission_error();
AdapterError notification_not_found_error(std::size_t index);
AdapterError surface_absent_error(SurfaceKind surface, std::string_view message);

}  // namespace tendril
