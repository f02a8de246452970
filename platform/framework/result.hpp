#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace pelto::framework {

// What went wrong, for the failures a caller acts on rather than passes on; every other failure
// is Failed and is told by its message alone.
enum class AppErrorKind : std::uint8_t {
  Failed,
  AccessDenied,  // the system refused access to a file or folder
  TooLarge,      // an answer would pass its bound
  ContextGone,   // a page's script context went away between its lookup and the call
};

// A failing shell or framework request. The message is the text a user, page or peer sees, so
// it is kept as it was written; the kind is what code branches on instead of comparing texts.
struct AppError {
  AppErrorKind kind = AppErrorKind::Failed;
  std::string message{};

  AppError() = default;
  // A failure nobody branches on is written as its text.
  AppError(std::string text) : message(std::move(text)) {}
  AppError(const char* text) : message(text) {}
  AppError(AppErrorKind k, std::string text) : kind(k), message(std::move(text)) {}

  bool operator==(const AppError&) const = default;
  // A branch on what went wrong reads the kind, and a test reads the message: comparing the
  // whole error with a text would do neither.
  template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
  friend bool operator==(const AppError&, const Text&) = delete;
};

// For test failures and logs, which show the message.
inline std::ostream& operator<<(std::ostream& out, const AppError& error) {
  return out << error.message;
}

template <class T = void>
using Result = std::expected<T, AppError>;

}  // namespace pelto::framework
