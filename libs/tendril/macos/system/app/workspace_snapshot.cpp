#include "tendril/macos/system/app/workspace_snapshot.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/encoding/encoding.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/app/cocoa_runtime.hpp"

namespace tendril::macos {

using nlohmann::json;

namespace {

constexpr std::int64_t kMaxPid = std::numeric_limits<std::int32_t>::max();
constexpr std::uint8_t kUnusableRecord = 255;

const json kNull = nullptr;

const json& member_or_null(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool positive_finite(const json& v) {
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0;
}

bool pid_in_range(const json& v, std::int64_t low) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxPid) &&
           static_cast<std::int64_t>(v.get<std::uint64_t>()) >= low;
  const auto pid = v.get<std::int64_t>();
  return pid >= low && pid <= kMaxPid;
}

bool bounded_text(const json& v) {
  return v.is_string() && v.get_ref<const std::string&>().size() <= kMaxSnapshotTextBytes;
}

json skipped_record(const json& pid, const char* field) {
  return json{{"pid", pid.is_number_integer() ? pid : json(0)}, {"field", field}};
}

// The first failing rule of an entry, or nothing when it passes them all.
const char* first_failing_rule(const json& v) {
  if (!v.is_object()) return "application_class";
  if (!pid_in_range(member_or_null(v, "pid"), 1)) return "pid";
  const json& policy = member_or_null(v, "activation_policy");
  if (!policy.is_string() ||
      (policy != "regular" && policy != "accessory" && policy != "prohibited"))
    return "activation_policy";
  const json& name = member_or_null(v, "name");
  if (!bounded_text(name) ||
      pelto::encoding::trim_unicode_white_space(name.get_ref<const std::string&>()).empty())
    return "application_name";
  const auto launch = v.find("launch_time");
  if (launch == v.end() || !(launch->is_null() || positive_finite(*launch)))
    return "application_launch_time";
  const json& bundle = member_or_null(v, "bundle_id");
  if (!bundle.is_null() && !bounded_text(bundle)) return "bundle_identifier";
  return nullptr;
}

std::optional<std::string> optional_text(const json& object, const char* key, bool& ok) {
  const json& v = member_or_null(object, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) ok = false;
  return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
}

// The typed reading of one checked entry; nothing when a field has the wrong type.
std::optional<BridgedApplication> typed_application(const json& v) {
  bool ok = v.is_object() && v.contains("launch_time") &&
            pid_in_range(member_or_null(v, "pid"), 0) && member_or_null(v, "name").is_string() &&
            member_or_null(v, "activation_policy").is_string();
  if (!ok) return std::nullopt;
  BridgedApplication app;
  app.name = v.at("name").get<std::string>();
  app.pid = v.at("pid").get<std::int32_t>();
  app.bundle_id = optional_text(v, "bundle_id", ok);
  app.executable = optional_text(v, "executable", ok);
  app.launch_time = v.at("launch_time");
  const auto& policy = v.at("activation_policy").get_ref<const std::string&>();
  if (policy == "regular")
    app.activation_policy = BridgedActivationPolicy::Regular;
  else if (policy == "accessory")
    app.activation_policy = BridgedActivationPolicy::Accessory;
  else if (policy == "prohibited")
    app.activation_policy = BridgedActivationPolicy::Prohibited;
  else
    ok = false;
  return ok ? std::optional(std::move(app)) : std::nullopt;
}

std::optional<BridgedWorkspaceSnapshot> typed_snapshot(const json& root) {
  if (!root.contains("frontmost_pid") || !root.contains("frontmost_launch_time") ||
      !pid_in_range(root.at("frontmost_pid"), std::numeric_limits<std::int32_t>::min()))
    return std::nullopt;
  BridgedWorkspaceSnapshot snapshot;
  for (const auto& v : root.at("applications")) {
    auto app = typed_application(v);
    if (!app) return std::nullopt;
    snapshot.applications.push_back(std::move(*app));
  }
  snapshot.frontmost_pid = root.at("frontmost_pid").get<std::int32_t>();
  snapshot.frontmost_launch_time = root.at("frontmost_launch_time");
  if (const auto s = root.find("skipped"); s != root.end()) {
    if (!s->is_array()) return std::nullopt;
    snapshot.skipped.assign(s->begin(), s->end());
  }
  return snapshot;
}

// Rewrites a frontmost pair that does not hold to none, with a skipped record.
void check_frontmost(json& root, std::vector<json>& skipped) {
  if (!root.contains("frontmost_pid") || !root.contains("frontmost_launch_time")) return;
  const json& pid = root.at("frontmost_pid");
  const json& launch = root.at("frontmost_launch_time");
  const bool valid_pid = pid_in_range(pid, 0);
  const bool accepted =
      (launch.is_null() && valid_pid) || (positive_finite(launch) && valid_pid && pid != 0);
  if (accepted) return;
  skipped.push_back(skipped_record(pid, valid_pid ? "frontmost_launch_time" : "frontmost_pid"));
  root["frontmost_pid"] = 0;
  root["frontmost_launch_time"] = nullptr;
}

AdapterError owner_error(std::string_view message, const std::vector<json>& skipped) {
  return attach_skipped_records(workspace_inventory_error(message), skipped);
}

constexpr std::string_view kIncompleteFrontmost =
    "AppKit returned incomplete frontmost-application identity";
constexpr std::string_view kFrontmostMismatch =
    "AppKit frontmost application did not exactly match an eligible window owner";

// Which owner is in front (steps after the owners are listed); errors carry the records.
AdapterResult<std::optional<std::int32_t>> frontmost_owner(WorkspaceOwners& result,
                                                           std::int32_t pid,
                                                           std::optional<double> launch) {
  const auto& skipped = result.skipped;
  auto owner = std::find_if(result.owners.begin(), result.owners.end(),
                            [&](const WorkspaceOwner& o) { return o.pid == pid; });
  const bool skipped_front = std::any_of(skipped.begin(), skipped.end(), [&](const json& s) {
    return s.is_object() && s.contains("pid") && s.at("pid").is_number_integer() &&
           s.at("pid") == pid;
  });
  if (skipped_front && owner == result.owners.end()) return std::optional<std::int32_t>{};
  if (pid == 0) {
    if (!launch) return std::optional<std::int32_t>{};
    return std::unexpected(owner_error(kIncompleteFrontmost, skipped));
  }
  if ((launch && !(std::isfinite(*launch) && *launch > 0)) || pid < 0)
    return std::unexpected(owner_error(kIncompleteFrontmost, skipped));
  if (owner == result.owners.end())
    return std::unexpected(owner_error(kFrontmostMismatch, skipped));
  if (owner->launch_time && launch &&
      std::bit_cast<std::uint64_t>(*owner->launch_time) != std::bit_cast<std::uint64_t>(*launch))
    return std::unexpected(owner_error(kFrontmostMismatch, skipped));
  if (!owner->launch_time && launch) owner->launch_time = launch;
  return std::optional<std::int32_t>{pid};
}

}  // namespace

AdapterResult<std::string> take_snapshot_result(TendrilSnapshotResult result) {
  struct Freed {
    char* bytes;
    ~Freed() { tendril_free_bridge_bytes(bytes); }
  } freed{result.bytes};
  if (result.status != kSnapshotOk) {
    json details{{"kind", "appkit_bridge"},
                 {"operation", "workspace_snapshot"},
                 {"status", result.status},
                 {"retryable", true}};
    if (result.failure_field)
      details["failure_field"] = pelto::encoding::utf8_lossy(result.failure_field);
    if (result.failure_index >= 0) details["failure_index"] = result.failure_index;
    if (result.failure_pid > 0) details["failure_pid"] = result.failure_pid;
    return std::unexpected(
        with_details(bridge_status_error("workspace_snapshot", result.status, false), details));
  }
  if (result.length > kMaxSnapshotBytes || (result.length > 0 && !result.bytes))
    return std::unexpected(bridge_status_error("workspace_snapshot", kUnusableRecord, false));
  return result.length == 0 ? std::string() : std::string(result.bytes, result.length);
}

AdapterResult<std::string> read_workspace_snapshot(bool frontmost_only) {
  return take_snapshot_result(tendril_copy_workspace_snapshot_json(frontmost_only));
}

bool validate_bridged_application(const json& value, std::vector<json>& skipped,
                                  std::unordered_map<std::int64_t, const json*>& seen) {
  if (const char* field = first_failing_rule(value)) {
    skipped.push_back(
        skipped_record(value.is_object() ? member_or_null(value, "pid") : kNull, field));
    return false;
  }
  const std::int64_t pid = value.at("pid").get<std::int64_t>();
  if (const auto earlier = seen.find(pid); earlier != seen.end()) {
    const json& kept = *earlier->second;
    static constexpr const char* kSameKeys[] = {"launch_time", "bundle_id", "activation_policy"};
    const bool same = std::all_of(std::begin(kSameKeys), std::end(kSameKeys), [&](const char* key) {
      return member_or_null(kept, key) == member_or_null(value, key);
    });
    if (!same) skipped.push_back(skipped_record(value.at("pid"), "duplicate_pid"));
    return false;
  }
  seen.emplace(pid, &value);
  return true;
}

AdapterResult<BridgedWorkspaceSnapshot> decode_workspace_snapshot(std::string_view bytes) {
  if (bytes.size() > kMaxSnapshotBytes)
    return std::unexpected(workspace_inventory_error("AppKit returned an oversized snapshot"));
  json root = json::parse(bytes, nullptr, false);
  if (root.is_discarded())
    return std::unexpected(workspace_inventory_error("AppKit returned invalid JSON"));
  std::vector<json> skipped;
  if (root.is_object() && root.contains("skipped") && root.at("skipped").is_array())
    skipped.assign(root.at("skipped").begin(), root.at("skipped").end());
  if (!root.is_object() || !root.contains("applications") || !root.at("applications").is_array())
    return std::unexpected(owner_error("AppKit omitted applications", skipped));
  json kept = json::array();
  {
    json& applications = root.at("applications");
    std::unordered_map<std::int64_t, const json*> seen;
    std::vector<const json*> keep;
    for (const auto& v : applications) {
      if (validate_bridged_application(v, skipped, seen)) keep.push_back(&v);
    }
    for (const json* v : keep) kept.push_back(*v);
  }
  root["applications"] = std::move(kept);
  check_frontmost(root, skipped);
  if (!skipped.empty()) root["skipped"] = skipped;
  auto snapshot = typed_snapshot(root);
  if (!snapshot)
    return std::unexpected(owner_error("AppKit returned invalid workspace identity", skipped));
  return std::move(*snapshot);
}

AdapterError workspace_inventory_error(std::string_view message) {
  return with_details(
      with_suggestion(adapter_error(ErrorCode::AppUnresponsive, message),
                      "Retry after macOS finishes updating the running-application inventory"),
      json{{"kind", "inventory_source"},
           {"source", "ns_workspace"},
           {"complete", false},
           {"retryable", true}});
}

AdapterError attach_skipped_records(AdapterError error, const std::vector<json>& skipped) {
  if (skipped.empty()) return error;
  json details = error.details && error.details->is_object() ? *error.details : json::object();
  details["skipped"] = skipped;
  return with_details(std::move(error), std::move(details));
}

std::optional<AdapterError> skipped_records_error(const std::vector<json>& skipped) {
  if (skipped.empty()) return std::nullopt;
  return owner_error("AppKit application inventory skipped records", skipped);
}

AdapterResult<WorkspaceOwners> frontmost_window_owner_from_snapshot(std::string_view bytes,
                                                                    Instant until) {
  auto snapshot = decode_workspace_snapshot(bytes);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  WorkspaceOwners result;
  result.skipped = std::move(snapshot->skipped);
  for (auto& app : snapshot->applications) {
    if (app.activation_policy == BridgedActivationPolicy::Prohibited) continue;
    if (auto ok = check_workspace_inventory_deadline(until); !ok)
      return std::unexpected(attach_skipped_records(std::move(ok.error()), result.skipped));
    WorkspaceOwner owner;
    if (app.launch_time.is_number())
      owner.launch_time = app.launch_time.get<double>();
    else if (!app.launch_time.is_null())
      return std::unexpected(
          workspace_inventory_error("AppKit returned invalid window-owner identity"));
    owner.name = std::move(app.name);
    owner.bundle_id = std::move(app.bundle_id);
    owner.executable = std::move(app.executable);
    owner.pid = app.pid;
    owner.activation_policy = app.activation_policy;
    result.owners.push_back(std::move(owner));
  }
  std::stable_sort(result.owners.begin(), result.owners.end(),
                   [](const WorkspaceOwner& a, const WorkspaceOwner& b) { return a.pid < b.pid; });
  std::optional<double> launch;
  if (snapshot->frontmost_launch_time.is_number())
    launch = snapshot->frontmost_launch_time.get<double>();
  else if (!snapshot->frontmost_launch_time.is_null())
    return std::unexpected(workspace_inventory_error(kIncompleteFrontmost));
  auto front = frontmost_owner(result, snapshot->frontmost_pid, launch);
  if (!front) return std::unexpected(std::move(front.error()));
  result.frontmost = *front;
  if (auto ok = check_workspace_inventory_deadline(until); !ok)
    return std::unexpected(attach_skipped_records(std::move(ok.error()), result.skipped));
  return result;
}

AdapterResult<std::string> read_workspace_snapshot_within(bool frontmost_only, Instant until) {
  if (auto ok = check_workspace_inventory_deadline(until); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = ensure_cocoa_runtime(); !ok) return std::unexpected(std::move(ok.error()));
  auto bytes = read_workspace_snapshot(frontmost_only);
  if (!bytes) return bytes;
  if (auto ok = check_workspace_inventory_deadline(until); !ok)
    return std::unexpected(std::move(ok.error()));
  return bytes;
}

AdapterResult<WorkspaceOwners> appkit_frontmost_window_owner(Instant until) {
  auto bytes = read_workspace_snapshot_within(false, until);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return frontmost_window_owner_from_snapshot(*bytes, until);
}

}  // namespace tendril::macos
