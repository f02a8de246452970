#include "tendril/macos/system/app/applications.hpp"

#include <fmt/format.h>

#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using nlohmann::json;

AdapterResult<AppRecord> app_record(const Platform& p, const dt::RunningApplication& app) {
  auto token = process_instance_token(p.processes, app.pid);
  if (!token) return std::unexpected(std::move(token.error()));
  AppRecord record;
  record.name = app.name;
  record.bundle_id = app.bundle_id;
  record.process_instance = *token;
  record.pid = app.pid;
  record.targetable_without_windows = app.regular ? TriFlag::True : TriFlag::False;
  return record;
}

AdapterError app_not_running(std::string_view name) {
  return not_delivered(
      adapter_error(ErrorCode::AppNotFound, fmt::format("Application '{}' is not running", name)));
}

AdapterResult<std::optional<AppRecord>> frontmost_application(const Platform& p, Deadline d) {
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  const auto before = p.desktop.frontmost_pid();
  if (!before) return std::optional<AppRecord>{};
  std::optional<AppRecord> record;
  for (const auto& app : p.desktop.running_applications()) {
    if (app.pid != *before) continue;
    auto r = app_record(p, app);
    if (!r) return std::unexpected(std::move(r.error()));
    record = std::move(*r);
  }
  // The answer holds only if nothing changed while it was read.
  if (p.desktop.frontmost_pid() != before || !record || !record->process_instance) {
    return std::unexpected(
        with_details(adapter_error(ErrorCode::AppUnresponsive,
                                   "Frontmost application changed during observation"),
                     json{{"retryable", true}}));
  }
  return record;
}

AdapterResult<ApplicationInventory> application_inventory(const Platform& p, Deadline d) {
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  ApplicationInventory inventory;
  for (const auto& app : p.desktop.running_applications()) {
    if (!app.regular) continue;
    auto record = app_record(p, app);
    if (!record || !record->process_instance) {
      inventory.skipped.push_back(
          json{{"name", app.name},
               {"pid", app.pid},
               {"reason", record ? "process ended" : record.error().message}});
      continue;
    }
    inventory.applications.push_back(std::move(*record));
  }
  return inventory;
}

AdapterResult<std::vector<AppRecord>> find_applications(const Platform& p,
                                                        const std::optional<std::string>& name,
                                                        const std::optional<std::string>& bundle_id,
                                                        Deadline d) {
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<AppRecord> out;
  for (const auto& app : p.desktop.running_applications()) {
    if (name && !app_name_matches(app.name, *name)) continue;
    if (bundle_id && app.bundle_id != bundle_id) continue;
    auto record = app_record(p, app);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->process_instance) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace tendril::macos
