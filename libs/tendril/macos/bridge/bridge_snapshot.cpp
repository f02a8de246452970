// The bridge's workspace snapshot: the running applications (or the frontmost alone) as one
// compact JSON text, every entry checked, the rejected ones named in "skipped".

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tendril/macos/bridge/bridge_framework.hpp"
#include "tendril/macos/bridge/tendril_bridge.hpp"

namespace tendril::macos::bridge {

namespace {

using ojson = nlohmann::ordered_json;

bool valid_launch_date(double seconds) { return std::isfinite(seconds) && seconds > 0; }

ojson skipped_entry(std::int64_t pid, const char* field) {
  return ojson{{"pid", pid}, {"field", field}};
}

ojson skipped_entry(std::int64_t pid, const char* field, std::size_t index) {
  return ojson{{"pid", pid}, {"field", field}, {"index", index}};
}

// The display name: the first non-blank of the localized name, the executable's file name and
// the bundle identifier, kept as the framework gave it.
std::optional<std::string> display_name(const dt::NsRunningApplication& app,
                                        const std::optional<std::string>& executable,
                                        const std::optional<std::string>& bundle) {
  if (auto name = app.localized_name(); name && !is_blank(*name)) return name;
  if (executable && !is_blank(*executable)) return executable;
  if (bundle && !is_blank(*bundle)) return bundle;
  return std::nullopt;
}

// One entry of the list as an application object, or the reason it is skipped (written into
// `skipped`); prohibited applications are left out without one.
std::optional<ojson> application_entry(const std::shared_ptr<dt::NsObject>& object,
                                       std::size_t index, ojson& skipped) {
  const auto* app = dynamic_cast<const dt::NsRunningApplication*>(object.get());
  if (!app) {
    skipped.push_back(skipped_entry(0, "application_class", index));
    return std::nullopt;
  }
  const pid_t pid = app->process_identifier();
  if (pid <= 0) {
    skipped.push_back(skipped_entry(pid, "pid", index));
    return std::nullopt;
  }
  const dt::ActivationPolicy policy = app->activation_policy();
  if (policy == dt::kActivationPolicyProhibited) return std::nullopt;
  if (policy != dt::kActivationPolicyRegular && policy != dt::kActivationPolicyAccessory) {
    skipped.push_back(skipped_entry(pid, "activation_policy", index));
    return std::nullopt;
  }
  const auto bundle = app->bundle_identifier();
  std::optional<std::string> executable;
  if (const auto url = app->executable_url()) executable = std::string(last_path_component(*url));
  const auto name = display_name(*app, executable, bundle);
  if (!name || name->size() > kMaxSnapshotTextBytes) {
    skipped.push_back(skipped_entry(pid, "application_name", index));
    return std::nullopt;
  }
  ojson launch_time = nullptr;
  if (const auto date = app->launch_date()) {
    if (!valid_launch_date(*date)) {
      skipped.push_back(skipped_entry(pid, "application_launch_time", index));
      return std::nullopt;
    }
    launch_time = *date;
  }
  if (bundle && bundle->size() > kMaxSnapshotTextBytes) {
    skipped.push_back(skipped_entry(pid, "bundle_identifier", index));
    return std::nullopt;
  }
  ojson entry{
      {"name", *name},
      {"pid", pid},
      {"launch_time", std::move(launch_time)},
      {"activation_policy", policy == dt::kActivationPolicyRegular ? "regular" : "accessory"}};
  if (bundle) entry["bundle_id"] = *bundle;
  if (executable && !is_blank(*executable) && executable->size() <= kMaxSnapshotTextBytes)
    entry["executable"] = *executable;
  return entry;
}

// The frontmost application's pid and launch date into the root, read once.
void add_frontmost(const std::shared_ptr<dt::NsObject>& front, ojson& root, ojson& skipped) {
  root["frontmost_pid"] = 0;
  root["frontmost_launch_time"] = nullptr;
  if (!front) return;
  const auto* app = dynamic_cast<const dt::NsRunningApplication*>(front.get());
  if (!app) {
    skipped.push_back(skipped_entry(0, "frontmost_class"));
    return;
  }
  const pid_t pid = app->process_identifier();
  if (pid < 1) return;
  root["frontmost_pid"] = pid;
  if (const auto date = app->launch_date()) {
    if (!valid_launch_date(*date)) {
      skipped.push_back(skipped_entry(pid, "frontmost_launch_time"));
      root["frontmost_pid"] = 0;
    } else {
      root["frontmost_launch_time"] = *date;
    }
  }
}

// The snapshot's text into `result` (its status set on every way out but an exception).
void copy_snapshot(bool frontmost_only, TendrilSnapshotResult& result) {
  auto workspace = shared_workspace();
  // On the main thread the workspace's lists catch up only as its run loop turns.
  if (workspace->is_main_thread()) workspace->run_loop_once(0.001);
  const auto front = workspace->frontmost_application();
  std::optional<std::vector<std::shared_ptr<dt::NsObject>>> list;
  if (frontmost_only) {
    list.emplace();
    if (front) list->push_back(front);
  } else {
    list = workspace->running_applications();
  }
  if (!list || list->size() > kMaxSnapshotApplications) {
    result.status = kSnapshotListUnusable;
    return;
  }
  ojson root{{"applications", ojson::array()}};
  ojson skipped = ojson::array();
  add_frontmost(front, root, skipped);
  ojson& applications = root["applications"];
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (auto entry = application_entry((*list)[i], i, skipped))
      applications.push_back(std::move(*entry));
  }
  if (!skipped.empty()) root["skipped"] = std::move(skipped);
  std::string text;
  try {
    text = root.dump();
  } catch (const nlohmann::json::exception&) {
    result.status = kSnapshotJsonFailed;
    return;
  }
  if (text.size() > kMaxSnapshotBytes) {
    result.status = kSnapshotJsonFailed;
    return;
  }
  if (!text.empty()) {
    result.bytes = static_cast<char*>(std::malloc(text.size()));
    if (!result.bytes) {
      result.status = kSnapshotAllocationFailed;
      return;
    }
    std::memcpy(result.bytes, text.data(), text.size());
  }
  result.length = text.size();
  result.status = kSnapshotOk;
}

}  // namespace

}  // namespace tendril::macos::bridge

using namespace tendril::macos;
using namespace tendril::macos::bridge;

extern "C" TendrilSnapshotResult tendril_copy_workspace_snapshot_json(bool frontmost_only) {
  TendrilSnapshotResult result{};
  result.status = kSnapshotException;
  result.failure_index = -1;
  try {
    copy_snapshot(frontmost_only, result);
  } catch (...) {
    std::free(result.bytes);
    result.bytes = nullptr;
    result.length = 0;
    result.status = kSnapshotException;
  }
  return result;
}

extern "C" void tendril_free_bridge_bytes(void* bytes) { std::free(bytes); }
