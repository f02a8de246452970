#include "tendril/macos/system/app/app_inventory.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/encoding/ascii.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/app/applications.hpp"
#include "tendril/macos/system/app/cocoa_runtime.hpp"
#include "tendril/macos/system/app/process_app_list.hpp"
#include "tendril/macos/system/app/workspace_snapshot.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using nlohmann::json;

namespace {

constexpr std::uint64_t kCapturePauseMs = 5;

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return pelto::encoding::ascii_lower(a) == pelto::encoding::ascii_lower(b);
}

AdapterError identity_race_error(std::int32_t pid, std::string_view phase) {
  return with_details(
      with_suggestion(adapter_error(ErrorCode::AppUnresponsive,
                                    "Application inventory changed while exact identity was "
                                    "being assembled"),
                      "Retry after the application process list stabilizes"),
      json{{"kind", "inventory_identity_race"},
           {"pid", pid},
           {"phase", phase},
           {"complete", false},
           {"retryable", true}});
}

// Whether the workspace's application passes a name (and bundle identifier) query.
bool passes_query(const BridgedApplication& app, const std::string& name,
                  const std::optional<std::string>& bundle_id) {
  if (app_name_matches(app.name, name)) {
    return !bundle_id || (app.bundle_id && same_ignoring_ascii_case(*app.bundle_id, *bundle_id));
  }
  if (bundle_id) return false;
  return (app.bundle_id && same_ignoring_ascii_case(name, *app.bundle_id)) ||
         (app.executable && same_ignoring_ascii_case(name, *app.executable));
}

json failure_entry(std::string_view source, const AdapterError& e) {
  json entry{{"source", source}, {"code", error_code_name(e.code)}, {"message", e.message}};
  if (e.details) entry["details"] = *e.details;
  return entry;
}

// The capture of one operation; the loop around it is the same for all three.
AdapterResult<InventoryCapture> merged_capture(const AdapterResult<WorkspaceApplications>& ws,
                                               const AdapterResult<std::vector<AppRecord>>& procs) {
  if (!ws) return std::unexpected(ws.error());
  auto merged = merged_app_inventory(ws->records, procs);
  if (!merged) return std::unexpected(std::move(merged.error()));
  return InventoryCapture{std::move(*merged), ws->skipped};
}

// Names compared with ASCII letters lower-cased, byte by byte.
bool folded_name_less(const std::string& a, const std::string& b) {
  const auto fold = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return fold(x) < fold(y); });
}

}  // namespace

AdapterResult<void> check_app_inventory_deadline(Instant until) {
  if (!exhausted(until)) return {};
  return std::unexpected(app_busy_timeout_error("macOS app inventory timed out"));
}

AdapterResult<WorkspaceApplications> list_workspace_applications(
    const Platform& p, const std::optional<std::string>& name,
    const std::optional<std::string>& bundle_id, Instant until) {
  auto bytes = read_workspace_snapshot_within(false, until);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto snapshot = decode_workspace_snapshot(*bytes);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  WorkspaceApplications out;
  out.skipped = std::move(snapshot->skipped);
  for (auto& app : snapshot->applications) {
    if (app.activation_policy == BridgedActivationPolicy::Prohibited) continue;
    if (name && !passes_query(app, *name, bundle_id)) continue;
    if (auto ok = check_workspace_inventory_deadline(until); !ok)
      return std::unexpected(attach_skipped_records(std::move(ok.error()), out.skipped));
    auto token = process_instance_token(p.processes, app.pid);
    if (!token) {
      // Without a query, an application whose identity the user may not read is left out.
      if (!name && is_process_identity_permission_error(token.error())) continue;
      return std::unexpected(attach_skipped_records(std::move(token.error()), out.skipped));
    }
    if (!*token) continue;
    auto pid = checked_pid(app.pid);
    if (!pid) return std::unexpected(std::move(pid.error()));
    out.records.push_back(app_record(std::move(app.name), std::move(app.bundle_id),
                                     std::move(**token), app.pid, app.activation_policy));
  }
  if (auto ok = check_workspace_inventory_deadline(until); !ok)
    return std::unexpected(attach_skipped_records(std::move(ok.error()), out.skipped));
  if (name) {
    const auto matches = [&](const AppRecord& r) { return app_name_matches(r.name, *name); };
    if (std::any_of(out.records.begin(), out.records.end(), matches))
      std::erase_if(out.records, [&](const AppRecord& r) { return !matches(r); });
  }
  return out;
}

AdapterResult<std::vector<AppRecord>> merged_app_inventory(
    const AdapterResult<std::vector<AppRecord>>& workspace,
    const AdapterResult<std::vector<AppRecord>>& processes) {
  json failures = json::array();
  if (!workspace) failures.push_back(failure_entry("ns_workspace", workspace.error()));
  if (!processes) failures.push_back(failure_entry("libproc", processes.error()));
  if (!failures.empty()) {
    return std::unexpected(
        with_details(with_suggestion(adapter_error(ErrorCode::AppUnresponsive,
                                                   "A required macOS app inventory source failed"),
                                     "Retry the event observation with a fresh complete inventory"),
                     json{{"kind", "inventory_sources"},
                          {"retryable", true},
                          {"complete", false},
                          {"failures", std::move(failures)}}));
  }
  std::vector<AppRecord> list;
  std::unordered_map<std::int32_t, std::size_t> at;
  for (const auto* source : {&*workspace, &*processes}) {
    for (const AppRecord& record : *source) {
      if (!record.process_instance)
        return std::unexpected(
            identity_race_error(record.pid, "source omitted the process instance token"));
      const auto [it, added] = at.emplace(record.pid, list.size());
      if (added) {
        list.push_back(record);
        continue;
      }
      AppRecord& earlier = list[it->second];
      if (earlier.process_instance != record.process_instance)
        return std::unexpected(
            identity_race_error(record.pid, "process instance changed between inventory sources"));
      if (!earlier.bundle_id) earlier.bundle_id = record.bundle_id;
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const AppRecord& a, const AppRecord& b) {
    if (folded_name_less(a.name, b.name)) return true;
    if (folded_name_less(b.name, a.name)) return false;
    return a.pid < b.pid;
  });
  return list;
}

AdapterResult<void> ensure_inventory_instance_tokens(dt::ProcessTable& table,
                                                     const std::vector<AppRecord>& records) {
  for (const AppRecord& record : records) {
    if (!record.process_instance)
      return std::unexpected(
          identity_race_error(record.pid, "inventory omitted the process instance token"));
    auto pid = pid_to_i32(static_cast<std::uint32_t>(record.pid));
    if (!pid) return std::unexpected(std::move(pid.error()));
    auto token = process_instance_token(table, *pid);
    if (!token) return std::unexpected(std::move(token.error()));
    if (!*token || **token != *record.process_instance)
      return std::unexpected(
          identity_race_error(record.pid, "process instance changed before inventory completion"));
  }
  return {};
}

InventoryFingerprint inventory_fingerprint(const std::vector<AppRecord>& records) {
  InventoryFingerprint out;
  out.reserve(records.size());
  for (const AppRecord& r : records)
    out.emplace_back(r.pid, r.name, r.bundle_id, r.process_instance);
  std::sort(out.begin(), out.end());
  return out;
}

AdapterError app_inventory_unstable_error(std::uint64_t attempts, std::uint64_t churn_events,
                                          const std::optional<AdapterError>& last_failure) {
  json details{{"kind", "application_inventory_unstable"},
               {"attempts", attempts},
               {"churn_events", churn_events},
               {"retryable", true}};
  if (last_failure) {
    details["last_failure"] = last_failure->message;
    if (last_failure->details) details["last_failure_details"] = *last_failure->details;
  }
  return with_details(
      with_suggestion(adapter_error(ErrorCode::Timeout,
                                    "macOS application inventory did not stabilize before the "
                                    "deadline"),
                      "Retry after application launches and exits settle"),
      std::move(details));
}

AdapterResult<StableInventory> stable_app_inventory(
    dt::ProcessTable& table, Instant until, bool check_each_attempt,
    const std::function<AdapterResult<InventoryCapture>()>& capture) {
  std::uint64_t attempts = 0, churn = 0;
  std::optional<InventoryFingerprint> previous;
  std::optional<AdapterError> last_failure;
  const auto attempt = [&]() -> AdapterResult<InventoryCapture> {
    if (check_each_attempt) {
      if (auto ok = check_app_inventory_deadline(until); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    ++attempts;
    auto taken = capture();
    if (!taken) return taken;
    if (auto ok = ensure_inventory_instance_tokens(table, taken->records); !ok)
      return std::unexpected(std::move(ok.error()));
    return taken;
  };
  while (true) {
    if (exhausted(until))
      return std::unexpected(app_inventory_unstable_error(attempts, churn, last_failure));
    auto taken = attempt();
    if (taken) {
      auto fingerprint = inventory_fingerprint(taken->records);
      if (previous && *previous == fingerprint)
        return StableInventory{std::move(*taken), attempts, churn};
      if (previous) ++churn;
      previous = std::move(fingerprint);
      last_failure.reset();
    } else if (taken.error().code == ErrorCode::AppUnresponsive &&
               taken.error().retry == RetryDisposition::Safe) {
      // The next capture must be confirmed by yet another one.
      last_failure = std::move(taken.error());
      previous.reset();
    } else if (taken.error().code == ErrorCode::Timeout && last_failure) {
      return std::unexpected(app_inventory_unstable_error(attempts, churn, last_failure));
    } else {
      return std::unexpected(std::move(taken.error()));
    }
    pause_within(until, Duration::from_ms(kCapturePauseMs));
  }
}

AdapterResult<InventoryCapture> list_apps_capture(const Platform& p, Instant until) {
  auto ws = list_workspace_applications(p, std::nullopt, std::nullopt, until);
  if (ws) {
    if (auto skipped = skipped_records_error(ws->skipped)) return std::unexpected(*skipped);
  }
  auto taken = merged_capture(ws, libproc_app_inventory(p.processes, std::nullopt, until));
  if (!taken) return taken;
  if (auto ok = check_app_inventory_deadline(until); !ok)
    return std::unexpected(std::move(ok.error()));
  return taken;
}

AdapterResult<InventoryCapture> application_inventory_capture(const Platform& p, Instant until) {
  auto ws = list_workspace_applications(p, std::nullopt, std::nullopt, until);
  return merged_capture(ws, libproc_app_inventory(p.processes, std::nullopt, until));
}

AdapterResult<std::vector<AppRecord>> list_apps(const Platform& p, Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto stable =
      stable_app_inventory(p.processes, *until, true, [&] { return list_apps_capture(p, *until); });
  if (!stable) return std::unexpected(std::move(stable.error()));
  return std::move(stable->capture.records);
}

AdapterResult<ApplicationInventory> application_inventory(const Platform& p, Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto stable = stable_app_inventory(p.processes, *until, false,
                                     [&] { return application_inventory_capture(p, *until); });
  if (!stable) return std::unexpected(std::move(stable.error()));
  return ApplicationInventory{std::move(stable->capture.records),
                              std::move(stable->capture.skipped)};
}

AdapterResult<std::vector<AppRecord>> find_applications(const Platform& p,
                                                        const std::optional<std::string>& name,
                                                        const std::optional<std::string>& bundle_id,
                                                        Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto stable =
      stable_app_inventory(p.processes, *until, true, [&]() -> AdapterResult<InventoryCapture> {
        // An application named by its bundle identifier is the workspace's to know.
        auto procs = bundle_id ? AdapterResult<std::vector<AppRecord>>{}
                               : libproc_app_inventory(p.processes, name, *until);
        auto ws = list_workspace_applications(p, name, bundle_id, *until);
        auto taken = merged_capture(ws, procs);
        if (!taken) return taken;
        if (taken->records.empty()) {
          if (auto skipped = skipped_records_error(taken->skipped))
            return std::unexpected(*skipped);
        }
        if (auto ok = check_app_inventory_deadline(*until); !ok)
          return std::unexpected(std::move(ok.error()));
        return taken;
      });
  if (!stable) return std::unexpected(std::move(stable.error()));
  return std::move(stable->capture.records);
}

}  // namespace tendril::macos
