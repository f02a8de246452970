#pragma once
// The failure every handler, reader and archive routine of the engine returns
// instead of a result.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace xlsx_engine {

struct EngineError {
  enum class Kind { InvalidRequest, Io, Workbook, Cancelled, LimitExceeded };

  Kind kind = Kind::Io;
  std::string message;  // empty for Cancelled

  static EngineError invalid_request(std::string m) { return {Kind::InvalidRequest, std::move(m)}; }
  static EngineError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static EngineError workbook(std::string m) { return {Kind::Workbook, std::move(m)}; }
  static EngineError cancelled() { return {Kind::Cancelled, {}}; }
  // A request that would need more than one of the engine's budgets (reply bytes, memory).
  static EngineError limit_exceeded(std::string m) { return {Kind::LimitExceeded, std::move(m)}; }

  // The reply's code and message.
  std::string_view code() const;
  std::string reply_message() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

inline constexpr std::string_view kCancelledMessage = "Request was cancelled by the client.";

template <class T>
using EngineResult = std::expected<T, EngineError>;

// `io_error` whose message is the system's description followed by
// " (os error N)", the form the pages already show for file failures.
EngineError io_error_to_engine_error(const std::error_code& ec);

}  // namespace xlsx_engine
