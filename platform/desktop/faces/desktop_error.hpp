#pragma once
// The one error the desktop's faces and helpers return: a code a caller may act on, and the
// message it passes on. The platform's own status values (accessibility and display errors,
// Apple Event statuses) are not these: the faces answer them as the platform does, since the
// adapter reads them as it would the real facility's.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace pelto::desktop {

struct DesktopError {
  enum class Code : std::uint8_t {
    // Nothing of the kind asked for is there: no item of that type, no such window, no device,
    // no model for the languages, no desktop.
    Unavailable,
    // What was read does not decode: a short record, an item that is not an image.
    Malformed,
    // The system would not let it be read.
    PermissionDenied,
    // The input held more than its limit.
    TooLarge,
    // A file or system call failed.
    Io,
    // The facility refused or failed; the message says how.
    Failed,
  };

  Code code = Code::Failed;
  std::string message;

  static DesktopError unavailable(std::string m) { return {Code::Unavailable, std::move(m)}; }
  static DesktopError malformed(std::string m) { return {Code::Malformed, std::move(m)}; }
  static DesktopError permission_denied(std::string m) {
    return {Code::PermissionDenied, std::move(m)};
  }
  static DesktopError too_large(std::string m) { return {Code::TooLarge, std::move(m)}; }
  static DesktopError io(std::string m) { return {Code::Io, std::move(m)}; }
  static DesktopError failed(std::string m) { return {Code::Failed, std::move(m)}; }

  friend bool operator==(const DesktopError&, const DesktopError&) = default;
};

template <class T>
using DesktopResult = std::expected<T, DesktopError>;

}  // namespace pelto::desktop
