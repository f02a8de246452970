#pragma once
// The one error type of the automation library: the structured error every failure is
// reported as. The library's internal trouble (a file or system call, JSON, a plain fault)
// travels in the same record, marked with where it came from, and is presented as INTERNAL
// at the boundary.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "tendril/core/response/disposition.hpp"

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

// Where an error began: the library's own structured error, or internal trouble from a file
// or system call, from JSON, or a plain fault such as a poisoned lock.
enum class ErrorSource : std::uint8_t { Structured, Io, Json, Message };

struct AdapterError {
  std::string message;
  std::optional<std::string> suggestion;
  std::optional<std::string> cause;
  // In practice an object; its keys are written in byte order.
  std::optional<nlohmann::json> details;
  RetryDisposition retry = RetryDisposition::Unknown;
  DispatchDisposition delivery = DispatchDisposition::Unknown;
  ErrorCode code = ErrorCode::Internal;
  ErrorSource source = ErrorSource::Structured;
  // An I/O error's kind, and its errno (0 when the refusal is the library's own).
  IoKind io_kind = IoKind::Other;
  int os_code = 0;
};

template <class T>
using AdapterResult = std::expected<T, AdapterError>;

AdapterError adapter_error(ErrorCode code, std::string_view message);
AdapterError with_suggestion(AdapterError error, std::string_view text);
// Replaces the details whole; a boolean "retryable" in an object sets the retry disposition.
AdapterError with_details(AdapterError error, nlohmann::json details);
AdapterError with_error_cause(AdapterError error, std::string_view text);
AdapterError not_delivered(AdapterError error);

// Internal trouble, with code INTERNAL and the source's own text as the message.
AdapterError io_error_from_errno(int err);
AdapterError io_error(IoKind kind, std::string_view message);
AdapterError json_error(const pelto::json::JsonError& error);
AdapterError message_error(std::string_view text);

// The code name for reporting: an I/O permission failure reads as "PERM_DENIED".
std::string_view error_code_of(const AdapterError& error);
// The display text: a structured error's message; internal trouble with its source's prefix
// ("IO error: ", "JSON error: ").
std::string automation_error_text(const AdapterError& error);
// Structured errors pass through; internal trouble becomes INTERNAL with the display text.
AdapterError into_adapter_error(AdapterError error);
// The one-line form: "CODE: text" plus " (suggestion)" when there is one.
std::string error_one_line(const AdapterError& error);

// Shared constructors.
AdapterError app_busy_timeout_error(std::string_view message);
AdapterError stale_ref_error(std::string_view message);
AdapterError app_unresponsive_error(std::string_view app_name);
AdapterError platform_unsupported_error(std::string_view feature);
AdapterError io_error_to_adapter_error(const AdapterError& error);
AdapterError policy_denied_error(std::string_view message, bool cursor_denied,
                                 bool explicit_alternative);
AdapterError ambiguous_target_error_from(std::string message);
AdapterError element_not_found_error(std::string_view ref_text);
AdapterError accessibility_permission_error();
AdapterError notification_not_found_error(std::size_t index);
// `surface` is the surface's name; "menu" gets the menu hint, every other the menu-bar one.
AdapterError surface_absent_error(std::string_view surface, std::string_view message);

}  // namespace tendril
