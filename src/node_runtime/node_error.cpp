#include "node_runtime/node_error.hpp"

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"

namespace pelto::node_runtime {

NodeError NodeError::io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }

NodeError NodeError::serialization(const pelto::json::JsonError& e) {
  return {Kind::Serialization, e.message};
}

std::string_view NodeError::prefix(Kind kind) {
  switch (kind) {
    case Kind::CommandNotFound:
      return "Command not found: ";
    case Kind::ExecutionFailed:
      return "Execution failed: ";
    case Kind::PermissionDenied:
      return "Permission denied: ";
    case Kind::Timeout:
      return "Timeout: ";
    case Kind::ValidationFailed:
      return "Validation failed: ";
    case Kind::Io:
      return "I/O error: ";
    case Kind::Serialization:
      return "Serialization error: ";
    case Kind::WebSocket:
      return "WebSocket error: ";
    case Kind::BrowserBridge:
      return "Browser bridge error: ";
    case Kind::Cancelled:
      return "Cancelled: ";
    case Kind::Internal:
      return "Internal error: ";
  }
  return "Internal error: ";
}

std::string NodeError::display() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

std::string_view NodeError::wire_code() const {
  if (kind_ == Kind::PermissionDenied && message_ == kWorkspaceCapabilityRevoked) {
    return "WORKSPACE_CAPABILITY_INVALID";
  }
  if (kind_ == Kind::Cancelled) return "ABORTED";
  return "EXEC_ERROR";
}

nlohmann::json NodeError::wire_error() const {
  const std::string_view code = wire_code();
  std::string message;
  if (code == "WORKSPACE_CAPABILITY_INVALID" || code == "ABORTED") {
    message = message_;
  } else {
    message = display();
  }
  return nlohmann::json{{"code", std::string(code)}, {"message", std::move(message)}};
}

}  // namespace pelto::node_runtime
