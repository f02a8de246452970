#include "tendril/macos/system/process/process_identity.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tendril::macos {

namespace {

AdapterError saved_identity_error(std::string_view message) {
  return not_delivered(stale_ref_error(message));
}

}  // namespace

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

std::optional<std::pair<std::int64_t, std::uint32_t>> parse_process_token(std::string_view token) {
  if (!token.starts_with(kProcessTokenPrefix)) return std::nullopt;
  token.remove_prefix(kProcessTokenPrefix.size());
  const auto colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == token.size())
    return std::nullopt;
  std::int64_t secs = 0;
  std::uint32_t micros = 0;
  const auto a = token.substr(0, colon), b = token.substr(colon + 1);
  auto r1 = std::from_chars(a.data(), a.data() + a.size(), secs);
  auto r2 = std::from_chars(b.data(), b.data() + b.size(), micros);
  if (r1.ec != std::errc() || r1.ptr != a.data() + a.size() || r2.ec != std::errc() ||
      r2.ptr != b.data() + b.size() || micros >= 1'000'000) {
    return std::nullopt;
  }
  return std::pair{secs, micros};
}

AdapterResult<void> check_pid_in_range(std::uint64_t pid) {
  if (pid == 0 || pid > 2'147'483'647u) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Process id is out of range"));
  }
  return {};
}

AdapterResult<void> ensure_process_instance_unchanged(pelto::desktop::ProcessTable& table,
                                                      std::int32_t pid, std::string_view token,
                                                      std::string_view message) {
  auto same = check_process_instance_token(table, pid, token);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return std::unexpected(stale_ref_error(message));
  return {};
}

AdapterResult<void> check_saved_process_identity(pelto::desktop::ProcessTable& table,
                                                 const RefEntry& entry) {
  if (!entry.process_instance)
    return std::unexpected(saved_identity_error("Saved target has no process instance identity"));
  if (auto ok = check_pid_in_range(entry.pid); !ok) return ok;
  const auto saved = parse_process_token(*entry.process_instance);
  if (!saved)
    return std::unexpected(
        saved_identity_error("Saved target carries a malformed process instance identity"));
  auto live = read_process_token(table, static_cast<std::int32_t>(entry.pid));
  if (!live) return std::unexpected(std::move(live.error()));
  const auto current = *live ? parse_process_token(**live) : std::nullopt;
  if (!current || *current != *saved) {
    return std::unexpected(saved_identity_error(
        "Saved target belongs to a process instance that is no longer running"));
  }
  // Equal numbers written differently (leading zeros) are not the token this process has.
  if (**live != *entry.process_instance) {
    return std::unexpected(
        saved_identity_error("Saved target process instance changed during resolution"));
  }
  return {};
}

AdapterResult<void> check_saved_instance_unchanged(pelto::desktop::ProcessTable& table,
                                                   const RefEntry& entry) {
  auto live = read_process_token(table, static_cast<std::int32_t>(entry.pid));
  if (!live) return std::unexpected(std::move(live.error()));
  if (*live != entry.process_instance) {
    return std::unexpected(
        saved_identity_error("Saved target process instance changed during resolution"));
  }
  return {};
}

}  // namespace tendril::macos
