#include "tendril/macos/system/process/process_identity.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "tendril/macos/ax/typed_reads.hpp"

namespace tendril::macos {

using nlohmann::json;

namespace {

constexpr std::string_view kTokenVersion = "macos-proc-v1";
constexpr std::int64_t kMaxPid = std::numeric_limits<std::int32_t>::max();

AdapterError permission_error(std::int32_t pid, int err) {
  return with_error_cause(
      with_details(
          adapter_error(ErrorCode::PermDenied,
                        fmt::format("Permission denied reading process identity for pid {}", pid)),
          json{{"complete", false},
               {"kind", "process_identity_permission"},
               {"operation", "PROC_PIDTBSDINFO"},
               {"pid", pid},
               {"retryable", false},
               {"source", "libproc"}}),
      std::strerror(err));
}

AdapterError unresponsive(std::string_view message, int err) {
  return with_error_cause(adapter_error(ErrorCode::AppUnresponsive, message), std::strerror(err));
}

// A read that failed for another reason: a signal-0 probe tells whether the process exists.
AdapterResult<std::optional<ProcessIdentity>> probe_after_failed_read(std::int32_t pid, int err) {
  if (::kill(pid, 0) == 0) {
    return std::unexpected(unresponsive(
        fmt::format("libproc could not read the live process identity for pid {}", pid), err));
  }
  const int probe = errno;
  if (probe == EPERM) return std::unexpected(permission_error(pid, probe));
  if (probe == ESRCH) return std::optional<ProcessIdentity>{};
  return std::unexpected(
      unresponsive(fmt::format("Could not determine whether pid {} is still live", pid), probe));
}

template <class T>
T field_at(const std::array<unsigned char, dt::kProcBsdInfoSize>& record, int offset) {
  T value{};
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

// One token number: ASCII digits after at most one "+", leading zeros allowed, within 64 bits.
std::optional<std::uint64_t> token_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

AdapterError malformed_token_error() {
  return adapter_error(ErrorCode::InvalidArgs, "Malformed macOS process instance token");
}

AdapterError saved_identity_error(std::string_view message) {
  return not_delivered(stale_ref_error(message));
}

}  // namespace

std::string format_process_instance_token(const ProcessIdentity& identity) {
  return fmt::format("{}:{}:{}", kTokenVersion, identity.start_seconds,
                     identity.start_microseconds);
}

AdapterResult<std::optional<ProcessIdentity>> read_process_identity(dt::ProcessTable& table,
                                                                    std::int32_t pid) {
  if (pid < 1) {
    return std::unexpected(
        adapter_error(ErrorCode::InvalidArgs, "Process identity requires a positive PID"));
  }
  std::array<unsigned char, dt::kProcBsdInfoSize> record{};
  errno = 0;
  const int bytes =
      table.proc_pidinfo(pid, dt::kProcPidTBSDInfo, 0, record.data(), dt::kProcBsdInfoSize);
  const int err = errno;
  if (bytes == dt::kProcBsdInfoSize) {
    if (field_at<std::int32_t>(record, dt::kProcBsdInfoPidOffset) != pid) {
      return std::unexpected(adapter_error(ErrorCode::AppUnresponsive,
                                           "libproc returned a mismatched process identity"));
    }
    return ProcessIdentity{pid, field_at<std::uint64_t>(record, dt::kProcBsdInfoStartSecondsOffset),
                           field_at<std::uint64_t>(record, dt::kProcBsdInfoStartMicrosOffset)};
  }
  if (bytes > 0) {
    return std::unexpected(with_details(
        adapter_error(
            ErrorCode::AppUnresponsive,
            fmt::format("libproc returned an incomplete process identity for pid {}", pid)),
        json{{"expected_bytes", dt::kProcBsdInfoSize}, {"pid", pid}, {"returned_bytes", bytes}}));
  }
  if (err == EPERM) return std::unexpected(permission_error(pid, err));
  if (err == ESRCH) return std::optional<ProcessIdentity>{};
  return probe_after_failed_read(pid, err);
}

AdapterResult<bool> process_instance_unchanged(dt::ProcessTable& table,
                                               const ProcessIdentity& identity) {
  auto live = read_process_identity(table, identity.pid);
  if (!live) return std::unexpected(std::move(live.error()));
  return *live && **live == identity;
}

AdapterResult<std::optional<std::string>> process_instance_token(dt::ProcessTable& table,
                                                                 std::int32_t pid) {
  auto live = read_process_identity(table, pid);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!*live) return std::optional<std::string>{};
  return format_process_instance_token(**live);
}

AdapterResult<ProcessIdentity> parse_process_instance_token(std::int32_t pid,
                                                            std::string_view token) {
  const auto first = token.find(':');
  const auto second = first == std::string_view::npos ? first : token.find(':', first + 1);
  if (second == std::string_view::npos || token.find(':', second + 1) != std::string_view::npos ||
      token.substr(0, first) != kTokenVersion) {
    return std::unexpected(malformed_token_error());
  }
  const auto seconds = token_number(token.substr(first + 1, second - first - 1));
  const auto micros = token_number(token.substr(second + 1));
  if (!seconds || !micros) return std::unexpected(malformed_token_error());
  return ProcessIdentity{pid, *seconds, *micros};
}

AdapterResult<bool> check_process_instance_token(dt::ProcessTable& table, std::int32_t pid,
                                                 std::string_view token) {
  auto identity = parse_process_instance_token(pid, token);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return process_instance_unchanged(table, *identity);
}

AdapterResult<ProcessIdentity> resolve_process_target(dt::ProcessTable& table,
                                                      const ProcessTarget& target) {
  auto pid = pid_to_i32(target.pid);
  if (!pid) return std::unexpected(std::move(pid.error()));
  auto identity = parse_process_instance_token(*pid, target.instance);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto same = process_instance_unchanged(table, *identity);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) {
    return std::unexpected(with_details(
        adapter_error(ErrorCode::AppUnresponsive, "Target process instance is no longer running"),
        json{{"complete", false}, {"pid", target.pid}, {"process_instance", target.instance}}));
  }
  return *identity;
}

AdapterResult<std::uint32_t> checked_pid(std::int32_t pid) {
  if (pid >= 0) return static_cast<std::uint32_t>(pid);
  return std::unexpected(
      with_details(adapter_error(ErrorCode::AppUnresponsive,
                                 fmt::format("macOS returned invalid process id {}", pid)),
                   json{{"complete", false}, {"pid", pid}, {"retryable", false}}));
}

AdapterResult<std::int32_t> pid_to_i32(std::uint32_t pid) {
  if (pid <= kMaxPid) return static_cast<std::int32_t>(pid);
  return std::unexpected(with_details(
      adapter_error(ErrorCode::InvalidArgs,
                    fmt::format("Process id {} exceeds the macOS pid_t range", pid)),
      json{{"complete", false}, {"max_pid", kMaxPid}, {"pid", pid}, {"retryable", false}}));
}

AdapterResult<ProcessIdentity> live_process_identity(dt::ProcessTable& table, std::int32_t pid) {
  auto live = read_process_identity(table, pid);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!*live) return std::unexpected(stale_ref_error("Target application process exited"));
  return **live;
}

AdapterResult<void> require_same_process_instance(dt::ProcessTable& table,
                                                  const ProcessIdentity& identity) {
  auto same = process_instance_unchanged(table, identity);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) {
    return std::unexpected(
        stale_ref_error("Target process instance changed during focus verification"));
  }
  return {};
}

AdapterResult<bool> verify_app_frontmost(const Platform& p, const ProcessIdentity& identity,
                                         const Deadline& deadline) {
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  if (auto same = require_same_process_instance(p.processes, identity); !same)
    return std::unexpected(std::move(same.error()));
  auto frontmost = [&] {
    const dt::AxRef app = p.desktop.create_application(identity.pid);
    return read_ax_bool_attribute(p.desktop, app, "AXFrontmost", deadline);
  }();
  if (!frontmost) return frontmost;
  if (auto same = require_same_process_instance(p.processes, identity); !same)
    return std::unexpected(std::move(same.error()));
  return *frontmost;
}

AdapterResult<void> require_app_frontmost(const Platform& p, const ProcessIdentity& identity,
                                          const Deadline& deadline) {
  auto frontmost = verify_app_frontmost(p, identity, deadline);
  if (!frontmost) return std::unexpected(std::move(frontmost.error()));
  if (*frontmost) return {};
  return std::unexpected(with_details(
      with_suggestion(adapter_error(ErrorCode::ActionFailed,
                                    "Target application lost focus before physical input delivery"),
                      "Retry after ensuring the target application remains frontmost"),
      json{{"physical_delivery_started", false}, {"pid", identity.pid}}));
}

AdapterResult<std::string> require_process_instance_token(const AppRecord& record) {
  if (record.process_instance && !record.process_instance->empty()) return *record.process_instance;
  return std::unexpected(
      with_details(adapter_error(ErrorCode::AppUnresponsive,
                                 "Running application has no exact process instance token"),
                   json{{"complete", false}, {"pid", record.pid}}));
}

bool is_process_identity_permission_error(const AdapterError& error) {
  return error.code == ErrorCode::PermDenied && error.details && error.details->is_object() &&
         error.details->value("kind", json()) == "process_identity_permission";
}

AdapterResult<void> ensure_process_instance_unchanged(dt::ProcessTable& table,
                                                      const ProcessIdentity& identity) {
  auto same = process_instance_unchanged(table, identity);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return std::unexpected(stale_ref_error(kInstanceChangedDuringObservation));
  return {};
}

AdapterResult<void> ensure_process_instance_unchanged(dt::ProcessTable& table, std::int32_t pid,
                                                      std::string_view token,
                                                      std::string_view message) {
  auto same = check_process_instance_token(table, pid, token);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return std::unexpected(stale_ref_error(message));
  return {};
}

AdapterResult<void> check_saved_process_identity(dt::ProcessTable& table, const RefEntry& entry) {
  if (!entry.process_instance)
    return std::unexpected(saved_identity_error("Saved target has no process instance identity"));
  auto pid = pid_to_i32(entry.pid);
  if (!pid) return std::unexpected(std::move(pid.error()));
  const auto saved = parse_process_instance_token(*pid, *entry.process_instance);
  if (!saved)
    return std::unexpected(
        saved_identity_error("Saved target carries a malformed process instance identity"));
  auto live = read_process_identity(table, *pid);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!*live || **live != *saved) {
    return std::unexpected(saved_identity_error(
        "Saved target belongs to a process instance that is no longer running"));
  }
  // Equal numbers written differently (leading zeros) are not the token this process has.
  if (format_process_instance_token(**live) != *entry.process_instance) {
    return std::unexpected(
        saved_identity_error("Saved target process instance changed during resolution"));
  }
  return {};
}

AdapterResult<void> check_saved_instance_unchanged(dt::ProcessTable& table, const RefEntry& entry) {
  auto pid = pid_to_i32(entry.pid);
  if (!pid) return std::unexpected(std::move(pid.error()));
  auto live = process_instance_token(table, *pid);
  if (!live) return std::unexpected(std::move(live.error()));
  if (*live != entry.process_instance) {
    return std::unexpected(
        saved_identity_error("Saved target process instance changed during resolution"));
  }
  return {};
}

}  // namespace tendril::macos
