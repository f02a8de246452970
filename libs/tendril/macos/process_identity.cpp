#include "tendril/macos/process_identity.hpp"

#include <fmt/format.h>

namespace tendril::macos {

std::string process_instance_token(const pelto::desktop::ProcessStart& start) {
  return fmt::format("{}{}:{}", kProcessTokenPrefix, start.seconds, start.micros);
}

AdapterResult<std::optional<std::string>> read_process_token(pelto::desktop::ProcessTable& table,
                                                             std::int32_t pid) {
  if (pid <= 0) {
    return std::unexpected(
        adapter_error(ErrorCode::InvalidArgs, fmt::format("Invalid pid {}", pid)));
  }
  auto record = table.read(pid, false);
  if (!record) {
    const ErrorCode code = record.error().kind == pelto::desktop::ProcessErrorKind::PermissionDenied
                               ? ErrorCode::PermDenied
                               : ErrorCode::Internal;
    return std::unexpected(adapter_error(
        code,
        fmt::format("Cannot read the identity of process {}: {}", pid, record.error().message)));
  }
  if (!*record) return std::optional<std::string>{};
  return process_instance_token((*record)->start);
}

AdapterResult<bool> check_process_instance_token(pelto::desktop::ProcessTable& table,
                                                 std::int32_t pid, std::string_view token) {
  if (token.empty()) {
    return std::unexpected(not_delivered(
        adapter_error(ErrorCode::InvalidArgs, "A process instance token is required")));
  }
  auto live = read_process_token(table, pid);
  if (!live) return std::unexpected(std::move(live.error()));
  return live->has_value() && **live == token;
}

}  // namespace tendril::macos
