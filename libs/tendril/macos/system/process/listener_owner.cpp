#include "tendril/macos/system/process/listener_owner.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

namespace {

// 8,192 entries of 8 bytes: the most descriptors looked at.
constexpr int kListBytes = 65'536;
// The part of the socket record up to and including the TCP fields.
constexpr int kSocketRecordFloor = 384;

std::int32_t i32_at(const unsigned char* record, int offset) {
  std::int32_t value = 0;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

bool is_loopback_listener(const unsigned char* record, int answered, std::uint16_t port) {
  if (answered < kSocketRecordFloor) return false;
  if (i32_at(record, dt::kSocketKindOffset) != dt::kSocketKindTcp) return false;
  if (i32_at(record, dt::kSocketTcpStateOffset) != dt::kTcpStateListen) return false;
  const auto local_port =
      ntohs(static_cast<std::uint16_t>(i32_at(record, dt::kSocketLocalPortOffset) & 0xffff));
  if (local_port != port || (record[dt::kSocketIpFlagsOffset] & dt::kSocketIpV4) == 0) return false;
  static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
  return std::memcmp(record + dt::kSocketLocalAddressOffset + 12, kLoopback, 4) == 0;
}

}  // namespace

AdapterResult<bool> devtools_listener_owner(dt::ProcessTable& table, const ProcessTarget& target,
                                            std::uint16_t port, const Deadline& deadline) {
  if (target.pid > 2'147'483'647u) {
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "Process id exceeds the macOS pid range"));
  }
  const auto pid = static_cast<std::int32_t>(target.pid);
  auto same = check_process_instance_token(table, pid, target.instance);
  if (!same || !*same) return same;

  std::vector<unsigned char> list(kListBytes);
  const int listed = table.proc_pidinfo(pid, dt::kProcPidListFds, 0, list.data(), kListBytes);
  if (static_cast<unsigned>(listed) >= static_cast<unsigned>(kListBytes)) {
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "macOS could not read the process descriptor list"));
  }
  std::array<unsigned char, dt::kSocketFdInfoSize> record;
  bool found = false;
  for (int at = 0; !found && at + dt::kProcFdInfoSize <= listed; at += dt::kProcFdInfoSize) {
    if (deadline_is_expired(deadline)) {
      return std::unexpected(app_busy_timeout_error("Checking the DevTools listener owner"));
    }
    std::int32_t fd = 0;
    std::memcpy(&fd, list.data() + at, sizeof fd);
    record.fill(0);
    const int answered = table.proc_pidfdinfo(pid, fd, dt::kProcPidFdSocketInfo, record.data(),
                                              dt::kSocketFdInfoSize);
    found = is_loopback_listener(record.data(), answered, port);
  }
  if (!found) return false;
  // A pid reused while the descriptors were read would pass another process's listener off
  // as the target's: the instance must still be the one the target names.
  return check_process_instance_token(table, pid, target.instance);
}

}  // namespace tendril::macos
