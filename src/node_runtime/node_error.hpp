#pragma once
// The one error type every command domain returns, its display text and the
// error object the gateway receives for it.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace pelto::json {
struct JsonError;
}

namespace pelto::node_runtime {

class NodeError {
 public:
  // Declaration order is part of the contract (audit lines and tests rely on it).
  enum class Kind : std::uint8_t {
    CommandNotFound,
    ExecutionFailed,
    PermissionDenied,
    Timeout,
    ValidationFailed,
    Io,
    Serialization,
    WebSocket,
    BrowserBridge,
    Cancelled,
    Internal,
  };

  NodeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static NodeError command_not_found(std::string text) {
    return {Kind::CommandNotFound, std::move(text)};
  }
  static NodeError execution_failed(std::string text) {
    return {Kind::ExecutionFailed, std::move(text)};
  }
  static NodeError permission_denied(std::string text) {
    return {Kind::PermissionDenied, std::move(text)};
  }
  static NodeError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static NodeError validation_failed(std::string text) {
    return {Kind::ValidationFailed, std::move(text)};
  }
  // An operating-system I/O error, carried by its own text.
  static NodeError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static NodeError io(const std::error_code& ec);
  // A JSON reading or writing error, carried by its own text.
  static NodeError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  static NodeError serialization(const pelto::json::JsonError& e);
  static NodeError web_socket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static NodeError browser_bridge(std::string text) {
    return {Kind::BrowserBridge, std::move(text)};
  }
  static NodeError cancelled(std::string text) { return {Kind::Cancelled, std::move(text)}; }
  static NodeError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried value, without the variant's prefix.
  const std::string& message() const { return message_; }

  // The variant's fixed prefix, such as "Command not found: ".
  static std::string_view prefix(Kind kind);
  // Prefix followed by the carried value; what audit lines and most wire errors show.
  std::string display() const;
  // The {code, message} object sent to the gateway when an invocation ends with this error.
  nlohmann::json wire_error() const;
  // Just the code of wire_error(): "WORKSPACE_CAPABILITY_INVALID", "ABORTED" or "EXEC_ERROR".
  std::string_view wire_code() const;

  bool operator==(const NodeError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// The permission text the workspace domain gives for a revoked or unknown lease.
inline constexpr std::string_view kWorkspaceCapabilityRevoked =
    "WORKSPACE_CAPABILITY_REVOKED_OR_INVALID";

// What every fallible call of the runtime and its domains returns.
template <class T = void>
using NodeResult = std::expected<T, NodeError>;

// What a command answers the gateway: its JSON result, or the error.
using CommandResult = NodeResult<nlohmann::json>;

}  // namespace pelto::node_runtime
