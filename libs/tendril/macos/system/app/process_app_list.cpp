#include "tendril/macos/system/app/process_app_list.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "common/encoding/encoding.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using nlohmann::json;

namespace {

constexpr int kMaxProbeBytes = 2147483644;
constexpr std::size_t kMaxPidRoom = std::size_t{1} << 29;

AdapterError libproc_error(std::string_view platform_text) {
  return with_error_cause(
      with_details(with_suggestion(adapter_error(ErrorCode::AppUnresponsive,
                                                 "process app inventory could not read the "
                                                 "process list"),
                                   "Retry after macOS finishes updating the process inventory"),
                   json{{"kind", "inventory_source"}, {"source", "libproc"}, {"retryable", true}}),
      platform_text);
}

AdapterError process_inventory_timeout() {
  return app_busy_timeout_error("process app inventory timed out");
}

// Every pid, sized by a probe first and grown while the buffer comes back full.
std::optional<std::vector<std::int32_t>> all_pids(dt::ProcessTable& table) {
  const int probe = table.proc_listpids(dt::kProcAllPids, 0, nullptr, 0);
  if (probe < 0 || probe >= kMaxProbeBytes) return std::nullopt;
  std::size_t room = static_cast<std::size_t>(probe) / sizeof(std::int32_t) + 1;
  std::vector<std::int32_t> pids;
  while (room < kMaxPidRoom) {
    pids.assign(room, 0);
    const int bytes = table.proc_listpids(dt::kProcAllPids, 0, pids.data(),
                                          static_cast<int>(room * sizeof(std::int32_t)));
    if (bytes < 1) return std::nullopt;
    if (static_cast<std::size_t>(bytes) < room * sizeof(std::int32_t)) {
      pids.resize(static_cast<std::size_t>(bytes) / sizeof(std::int32_t));
      return pids;
    }
    room *= 2;
  }
  return std::nullopt;
}

std::optional<std::size_t> argument_limit(dt::ProcessTable& table) {
  const int name[] = {dt::kCtlKern, dt::kKernArgmax};
  std::int32_t limit = 0;
  std::size_t length = sizeof limit;
  if (table.sysctl(name, 2, &limit, &length) != 0 || length != sizeof limit || limit <= 0)
    return std::nullopt;
  return static_cast<std::size_t>(limit);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> first_process_argument(std::string_view record) {
  if (record.size() < 4) return std::nullopt;
  std::int32_t count = 0;
  std::memcpy(&count, record.data(), sizeof count);
  if (count < 1) return std::nullopt;
  const std::string_view rest = record.substr(4);
  const std::size_t path_end = rest.find('\0');
  if (path_end == std::string_view::npos) return std::nullopt;
  // The executable path is padded with NULs to the next multiple of 8, where the first argument
  // begins.
  const std::size_t after = path_end + 1;
  const std::size_t start = (after + 7) / 8 * 8;
  if (start >= rest.size()) return std::nullopt;
  for (std::size_t i = after; i < start; ++i) {
    if (rest[i] != '\0') return std::nullopt;
  }
  const std::size_t end = rest.find('\0', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return rest.substr(start, end - start);
}

std::optional<std::string> bundle_application_name(std::string_view arg) {
  for (std::string_view inner :
       {"/Contents/Frameworks/", "/Contents/PlugIns/", "/XPCServices/", ".appex/"}) {
    if (contains(arg, inner)) return std::nullopt;
  }
  const std::size_t at = arg.find(".app/Contents/MacOS");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = arg.substr(0, at + 4);
  const std::size_t slash = prefix.rfind('/');
  const std::string_view bundle =
      slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
  if (bundle.size() <= 4 || !bundle.ends_with(".app")) return std::nullopt;
  return std::string(bundle.substr(0, bundle.size() - 4));
}

AdapterResult<std::vector<AppRecord>> libproc_app_inventory(dt::ProcessTable& table,
                                                            const std::optional<std::string>& name,
                                                            Instant until) {
  if (exhausted(until)) return std::unexpected(process_inventory_timeout());
  const auto pids = all_pids(table);
  if (!pids) return std::unexpected(libproc_error("libproc could not list processes"));
  const auto limit = argument_limit(table);
  if (!limit)
    return std::unexpected(libproc_error("Could not read the kernel argument size limit"));
  std::string buffer(*limit, '\0');
  std::vector<AppRecord> records;
  for (const std::int32_t pid : *pids) {
    if (exhausted(until)) return std::unexpected(process_inventory_timeout());
    if (pid < 1) continue;
    const int mib[] = {dt::kCtlKern, dt::kKernProcargs2, pid};
    std::size_t length = buffer.size();
    // Another user's process, or one that has gone, refuses its arguments and is left out.
    if (table.sysctl(mib, 3, buffer.data(), &length) != 0 || length < 4) continue;
    const auto arg = first_process_argument(std::string_view(buffer.data(), length));
    if (!arg || !pelto::encoding::is_valid_utf8(*arg)) continue;
    auto app_name = bundle_application_name(*arg);
    if (!app_name) continue;
    if (name && !app_name_matches(*app_name, *name)) continue;
    AppRecord record;
    record.name = std::move(*app_name);
    record.pid = pid;
    records.push_back(std::move(record));
  }
  std::vector<AppRecord> kept;
  for (auto& record : records) {
    auto pid = pid_to_i32(static_cast<std::uint32_t>(record.pid));
    if (!pid) return std::unexpected(std::move(pid.error()));
    auto token = process_instance_token(table, *pid);
    if (!token) {
      if (is_process_identity_permission_error(token.error())) continue;
      return std::unexpected(std::move(token.error()));
    }
    if (!*token) continue;
    record.process_instance = std::move(**token);
    kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace tendril::macos
