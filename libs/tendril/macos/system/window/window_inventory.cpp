#include "tendril/macos/system/window/window_inventory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/system/app/applications.hpp"
#include "tendril/macos/system/app/workspace_snapshot.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr Duration kPassRetry{0, 5'000'000};
// What the accessibility marks of one owner may spend.
constexpr Duration kMarkBudget{0, 50'000'000};

AdapterError retryable_unresponsive(std::string_view message, json details) {
  details["complete"] = false;
  details["retryable"] = true;
  return with_details(adapter_error(ErrorCode::AppUnresponsive, message), std::move(details));
}

bool same_owner(const WorkspaceOwner& a, const WorkspaceOwner& b) {
  const auto same_time = [](const std::optional<double>& x, const std::optional<double>& y) {
    return x.has_value() == y.has_value() && (!x || *x == *y || (std::isnan(*x) && std::isnan(*y)));
  };
  return a.pid == b.pid && a.name == b.name && a.bundle_id == b.bundle_id &&
         a.executable == b.executable && same_time(a.launch_time, b.launch_time) &&
         a.activation_policy == b.activation_policy;
}

bool same_snapshot(const WorkspaceOwners& a, const WorkspaceOwners& b) {
  return a.owners.size() == b.owners.size() &&
         std::equal(a.owners.begin(), a.owners.end(), b.owners.begin(), same_owner) &&
         a.frontmost == b.frontmost && a.skipped == b.skipped;
}

const WorkspaceOwner* owner_with_pid(const WorkspaceOwners& snapshot, std::int32_t pid) {
  for (const auto& o : snapshot.owners) {
    if (o.pid == pid) return &o;
  }
  return nullptr;
}

// Every owner still has the one process instance the snapshot's application stands for.
AdapterResult<void> check_window_owners(const Platform& p,
                                        const std::vector<CgWindowEntry>& entries,
                                        const WorkspaceOwners& snapshot) {
  std::map<std::int32_t, std::string> tokens;
  for (const auto& e : entries) {
    if (!e.process_instance || e.process_instance->empty())
      return std::unexpected(
          global_window_owner_churn_error(e.owner_pid, "process_instance_missing"));
    auto [it, added] = tokens.emplace(e.owner_pid, *e.process_instance);
    if (!added && it->second != *e.process_instance)
      return std::unexpected(
          global_window_owner_churn_error(e.owner_pid, "process_instance_conflict"));
  }
  for (const auto& [pid, token] : tokens) {
    const WorkspaceOwner* owner = owner_with_pid(snapshot, pid);
    if (!owner) return std::unexpected(global_window_owner_churn_error(pid, "owner_not_eligible"));
    bool same = false;
    if (owner->launch_time) {
      auto identity = parse_process_instance_token(pid, token);
      if (!identity) return std::unexpected(std::move(identity.error()));
      const double t = *owner->launch_time;
      same = std::isfinite(t) && t > 0 && !launch_far_from_start(t, *identity);
    } else {
      auto live = check_process_instance_token(p.processes, pid, token);
      if (!live) return std::unexpected(std::move(live.error()));
      same = *live;
    }
    if (!same)
      return std::unexpected(global_window_owner_churn_error(pid, "process_generation_changed"));
  }
  return {};
}

using WindowKey = std::pair<std::int32_t, std::int64_t>;

const std::string& label_of(const CgWindowEntry& e) { return e.title ? *e.title : e.owner_name; }

// The frontmost application's focused window among the entries: its key, none, or the error the
// pass reports once the snapshots agreed.
AdapterResult<std::optional<WindowKey>> frontmost_join(const Platform& p,
                                                       const std::vector<CgWindowEntry>& entries,
                                                       const WorkspaceOwners& snapshot,
                                                       Instant until) {
  if (!snapshot.frontmost) return std::nullopt;
  const std::int32_t pid = *snapshot.frontmost;
  const bool owns_entry = std::any_of(entries.begin(), entries.end(),
                                      [&](const CgWindowEntry& e) { return e.owner_pid == pid; });
  if (!owner_with_pid(snapshot, pid) || !owns_entry) return std::nullopt;
  auto reading = read_frontmost_focused_window(p.desktop, p.desktop.create_application(pid), until);
  if (!reading) {
    const AdapterError& e = reading.error();
    if (e.code != ErrorCode::ElementNotFound && e.code != ErrorCode::Timeout &&
        e.code != ErrorCode::AppUnresponsive)
      return std::unexpected(e);
    json kind = e.details && e.details->is_object() ? e.details->value("kind", json()) : json();
    return std::unexpected(
        retryable_unresponsive("Authoritative frontmost window accessibility read was incomplete",
                               json{{"kind", "frontmost_window_ax_incomplete"},
                                    {"source_code", error_code_name(e.code)},
                                    {"source_kind", kind}}));
  }
  if (!*reading) return std::nullopt;
  std::vector<const CgWindowEntry*> matches;
  for (const auto& e : entries) {
    if (e.owner_pid != pid) continue;
    if ((*reading)->window_number ? e.window_number == *(*reading)->window_number
                                  : (*reading)->title && label_of(e) == *(*reading)->title)
      matches.push_back(&e);
  }
  // A title two windows share names neither.
  if (!(*reading)->window_number && matches.size() > 1) return std::nullopt;
  if (matches.size() == 1) return WindowKey{pid, matches.front()->window_number};
  return std::unexpected(retryable_unresponsive(
      "Authoritative frontmost app did not join to one exact window",
      json{{"kind", "frontmost_window_join"}, {"match_count", matches.size()}, {"pid", pid}}));
}

// Whether each record's window is among its owner's accessibility windows, within 50 ms per
// owner; an owner that cannot tell keeps its records marked.
void mark_ax_windows(const Platform& p, std::vector<WindowRecord>& records, Instant until) {
  std::set<std::int32_t> pids;
  for (const auto& r : records) pids.insert(r.pid);
  for (const std::int32_t pid : pids) {
    Instant budget = until;
    if (const auto soon = checked_add(monotonic_now(), kMarkBudget); soon && *soon < until)
      budget = *soon;
    auto windows =
        read_surface_array(p.desktop, p.desktop.create_application(pid), "AXWindows", budget);
    if (!windows) continue;
    std::set<std::int64_t> numbers;
    bool known = true;
    for (const auto& w : *windows) {
      auto number = bridge_ax_window_to_cg(p.desktop, w, budget);
      if (!number) {
        known = false;
        break;
      }
      if (*number) numbers.insert(**number);
    }
    if (!known) continue;
    for (auto& r : records) {
      if (r.pid != pid) continue;
      const auto n = parse_window_id(r.id);
      r.has_ax_window = n && numbers.contains(*n);
    }
  }
}

std::vector<CgWindowEntry> numbered(std::vector<CgWindowEntry> entries) {
  std::erase_if(entries, [](const CgWindowEntry& e) { return e.window_number < 1; });
  return entries;
}

AdapterResult<std::vector<WindowRecord>> all_applications_pass(const Platform& p,
                                                               const WindowQuery& query,
                                                               Instant until) {
  auto first = appkit_frontmost_window_owner(until);
  if (!first) return std::unexpected(std::move(first.error()));
  std::set<std::int32_t> pids;
  for (const auto& o : first->owners) pids.insert(o.pid);
  auto captured = cg_window_inventory(p, until, CgWindowScope::of_pids(std::move(pids)));
  if (!captured) return std::unexpected(std::move(captured.error()));
  const auto entries = numbered(std::move(*captured));
  if (auto ok = check_window_owners(p, entries, *first); !ok) return std::unexpected(ok.error());
  auto join = frontmost_join(p, entries, *first, until);
  std::vector<WindowRecord> records;
  for (const auto& e : entries) {
    const bool focused =
        join && *join && (*join)->first == e.owner_pid && (*join)->second == e.window_number;
    if (query.focused_only && !focused) continue;
    auto record = window_record_from_cg_entry(e, focused, std::nullopt, true);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  auto second = appkit_frontmost_window_owner(until);
  if (!second) return std::unexpected(std::move(second.error()));
  if (!same_snapshot(*first, *second))
    return std::unexpected(
        global_window_owner_churn_error(std::nullopt, "appkit_snapshot_changed"));
  if (auto ok = check_window_owners(p, entries, *second); !ok) return std::unexpected(ok.error());
  if (!join) return std::unexpected(std::move(join.error()));
  mark_ax_windows(p, records, until);
  return records;
}

// The applications the name selects: by name, else by bundle id or executable.
std::vector<const WorkspaceOwner*> select_owners(const WorkspaceOwners& snapshot,
                                                 std::string_view app) {
  std::vector<const WorkspaceOwner*> out;
  for (const auto& o : snapshot.owners) {
    if (app_name_matches(o.name, app)) out.push_back(&o);
  }
  if (!out.empty()) return out;
  const auto equal = [&](const std::optional<std::string>& text) {
    return text && text->size() == app.size() &&
           std::equal(text->begin(), text->end(), app.begin(), [](char a, char b) {
             const auto lower = [](char c) {
               return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
             };
             return lower(a) == lower(b);
           });
  };
  for (const auto& o : snapshot.owners) {
    if (equal(o.bundle_id) || equal(o.executable)) out.push_back(&o);
  }
  return out;
}

struct SelectedWindows {
  std::vector<CgWindowEntry> entries;
  std::vector<WindowRecord> records;
};

// The windows of the scope with each owner's accessibility evidence: focus, minimized states and
// the windows its accessibility lists; windows neither on screen nor known minimized are left
// out.
AdapterResult<SelectedWindows> selected_windows(const Platform& p, const CgWindowScope& scope,
                                                bool focused_only, Instant until) {
  auto captured = cg_window_inventory(p, until, scope);
  if (!captured) return std::unexpected(std::move(captured.error()));
  SelectedWindows out{numbered(std::move(*captured)), {}};
  std::set<std::int32_t> onscreen;
  std::map<std::pair<std::int32_t, std::string>, int> labels;
  for (const auto& e : out.entries) {
    if (e.is_onscreen) onscreen.insert(e.owner_pid);
    ++labels[{e.owner_pid, label_of(e)}];
  }
  std::map<std::int32_t, AppWindowEvidence> evidence;
  bool focus_taken = false;
  for (const auto& e : out.entries) {
    if (!e.process_instance)
      return std::unexpected(window_identity_race_error(
          e.owner_pid, "CoreGraphics record omitted its process instance"));
    const auto still = [&](std::string_view phase) -> AdapterResult<void> {
      auto live = check_process_instance_token(p.processes, e.owner_pid, *e.process_instance);
      if (!live) return std::unexpected(std::move(live.error()));
      if (!*live) return std::unexpected(window_identity_race_error(e.owner_pid, phase));
      return {};
    };
    if (auto ok = still("window owner changed before accessibility focus read"); !ok)
      return std::unexpected(ok.error());
    auto known = evidence.find(e.owner_pid);
    if (known == evidence.end()) {
      auto read = read_app_window_evidence(p, e.owner_pid, until);
      if (!read && (focused_only || !onscreen.contains(e.owner_pid)))
        return std::unexpected(std::move(read.error()));
      known = evidence.emplace(e.owner_pid, read ? std::move(*read) : AppWindowEvidence{}).first;
    }
    if (auto ok = still("window owner changed after accessibility focus read"); !ok)
      return std::unexpected(ok.error());
    const AppWindowEvidence& ev = known->second;
    bool focused = false;
    if (!focus_taken && ev.focused) {
      if (ev.focused->window_number)
        focused = *ev.focused->window_number == e.window_number;
      else
        focused = ev.focused->title && *ev.focused->title == label_of(e) &&
                  labels[{e.owner_pid, label_of(e)}] == 1;
    }
    focus_taken = focus_taken || focused;
    if (focused_only && !focused) continue;
    std::optional<bool> minimized;
    if (auto m = ev.minimized.find(e.window_number); m != ev.minimized.end()) minimized = m->second;
    auto record =
        window_record_from_cg_entry(e, focused, minimized, ev.bridged.contains(e.window_number));
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->visible == TriFlag::True || minimized) out.records.push_back(std::move(*record));
  }
  return out;
}

AdapterError nothing_selected(const WorkspaceOwners& snapshot, std::string_view app) {
  if (auto skipped = skipped_records_error(snapshot.skipped)) return *skipped;
  return not_delivered(
      with_suggestion(adapter_error(ErrorCode::AppNotFound,
                                    fmt::format("No running application matches '{}'", app)),
                      "Run 'list-apps' to see running applications, or launch the app first."));
}

AdapterResult<std::vector<WindowRecord>> selected_applications_pass(const Platform& p,
                                                                    const WindowQuery& query,
                                                                    Instant until) {
  const std::string& app = *query.app_name;
  auto first = appkit_frontmost_window_owner(until);
  if (!first) return std::unexpected(std::move(first.error()));
  const auto selected = select_owners(*first, app);
  if (selected.empty()) return std::unexpected(nothing_selected(*first, app));
  std::set<std::int32_t> pids;
  for (const auto* o : selected) pids.insert(o->pid);
  auto windows = selected_windows(p, CgWindowScope::of_pids(pids), query.focused_only, until);
  if (!windows) return std::unexpected(std::move(windows.error()));
  auto second = appkit_frontmost_window_owner(until);
  if (!second) return std::unexpected(std::move(second.error()));
  const auto again = select_owners(*second, app);
  if (again.empty() && !second->skipped.empty())
    return std::unexpected(nothing_selected(*second, app));
  bool same = again.size() == selected.size();
  for (std::size_t i = 0; same && i < again.size(); ++i) {
    const auto* before = owner_with_pid(*first, again[i]->pid);
    same = pids.contains(again[i]->pid) && before &&
           before->launch_time.has_value() == again[i]->launch_time.has_value() &&
           (!before->launch_time || *before->launch_time == *again[i]->launch_time);
  }
  if (!same)
    return std::unexpected(
        global_window_owner_churn_error(std::nullopt, "selected_appkit_snapshot_changed"));
  if (auto ok = check_window_owners(p, windows->entries, *second); !ok)
    return std::unexpected(ok.error());
  return std::move(windows->records);
}

}  // namespace

AdapterResult<AppWindowEvidence> read_app_window_evidence(const Platform& p, std::int32_t pid,
                                                          Instant until) {
  dt::Accessibility& ax = p.desktop;
  const AxRef app = ax.create_application(pid);
  AppWindowEvidence evidence;
  auto focused = read_frontmost_focused_window(ax, app, until);
  if (!focused) return std::unexpected(std::move(focused.error()));
  evidence.focused = std::move(*focused);
  auto windows = read_surface_array(ax, app, "AXWindows", until);
  if (!windows) return std::unexpected(std::move(windows.error()));
  for (const auto& w : *windows) {
    auto number = bridge_ax_window_to_cg(ax, w, until);
    if (!number) {
      if (is_window_bridge_unavailable(number.error())) break;
      return std::unexpected(std::move(number.error()));
    }
    if (!*number) continue;
    evidence.bridged.insert(**number);
    auto minimized = read_surface_bool_attribute(ax, w, "AXMinimized", until);
    if (!minimized) return std::unexpected(std::move(minimized.error()));
    if (*minimized) evidence.minimized[**number] = **minimized;
  }
  return evidence;
}

AdapterError window_identity_race_error(std::int32_t pid, std::string_view phase) {
  return retryable_unresponsive(
      "Window owner changed while exact window identity was being assembled",
      json{{"kind", "window_identity_race"}, {"phase", phase}, {"pid", pid}});
}

AdapterError global_window_owner_churn_error(std::optional<std::int32_t> pid,
                                             std::string_view phase) {
  return retryable_unresponsive("Window owner identity changed during global inventory",
                                json{{"kind", "global_window_owner_churn"},
                                     {"phase", phase},
                                     {"pid", pid ? json(*pid) : json(nullptr)}});
}

AdapterError global_window_inventory_unstable_error(std::uint64_t attempts,
                                                    const std::optional<AdapterError>& last) {
  json details{{"attempts", attempts},
               {"complete", false},
               {"kind", "global_window_inventory_unstable"},
               {"retryable", true}};
  if (last) {
    details["last_code"] = error_code_name(last->code);
    if (last->details && last->details->is_object()) {
      const std::pair<const char*, const char*> copied[] = {{"kind", "last_kind"},
                                                            {"skipped", "skipped"},
                                                            {"operation", "last_operation"},
                                                            {"status", "last_status"},
                                                            {"failure_field", "last_failure_field"},
                                                            {"failure_index", "last_failure_index"},
                                                            {"failure_pid", "last_failure_pid"}};
      for (const auto& [from, to] : copied) {
        if (auto it = last->details->find(from); it != last->details->end() && !it->is_null())
          details[to] = *it;
      }
    }
  }
  return with_details(
      with_suggestion(adapter_error(ErrorCode::Timeout,
                                    "Global application window inventory did not stabilize "
                                    "before deadline"),
                      "The target application may be busy or unresponsive"),
      std::move(details));
}

AdapterResult<std::vector<WindowRecord>> window_inventory_pass(const Platform& p,
                                                               const WindowQuery& query,
                                                               Instant until) {
  if (!query.app_name || query.app_name->empty()) return all_applications_pass(p, query, until);
  return selected_applications_pass(p, query, until);
}

AdapterResult<std::vector<WindowRecord>> global_window_inventory(const Platform& p,
                                                                 const WindowQuery& query,
                                                                 Instant until) {
  std::uint64_t attempts = 0;
  std::optional<AdapterError> last;
  while (!exhausted(until)) {
    auto records = window_inventory_pass(p, query, until);
    if (records) return records;
    AdapterError& e = records.error();
    if (e.code == ErrorCode::AppUnresponsive && e.retry == RetryDisposition::Safe) {
      last = std::move(e);
      ++attempts;
      pause_within(until, kPassRetry);
      continue;
    }
    if (e.code == ErrorCode::Timeout && last)
      return std::unexpected(global_window_inventory_unstable_error(attempts, last));
    return std::unexpected(std::move(e));
  }
  return std::unexpected(global_window_inventory_unstable_error(attempts, last));
}

AdapterResult<std::optional<WindowRecord>> launched_app_window(const Platform& p, std::int32_t pid,
                                                               std::string_view token,
                                                               const Deadline& launch) {
  auto until = launch_deadline_instant(launch);
  if (!until) return std::unexpected(std::move(until.error()));
  auto windows = selected_windows(p, CgWindowScope::of_pid(pid), false, *until);
  if (!windows) {
    if (windows.error().code == ErrorCode::WindowNotFound) return std::optional<WindowRecord>{};
    return std::unexpected(std::move(windows.error()));
  }
  std::vector<WindowRecord>& records = windows->records;
  if (records.empty()) return std::optional<WindowRecord>{};
  const WindowRecord* chosen = records.size() == 1 ? &records.front() : nullptr;
  if (!chosen && std::count_if(records.begin(), records.end(),
                               [](const auto& r) { return r.is_focused; }) == 1)
    chosen =
        &*std::find_if(records.begin(), records.end(), [](const auto& r) { return r.is_focused; });
  if (!chosen) {
    json ids = json::array();
    for (const auto& r : records) ids.push_back(r.id);
    return std::unexpected(with_details(
        ambiguous_target_error_from(fmt::format(
            "Process {} has multiple visible windows and no exact focused window", pid)),
        json{{"candidate_count", records.size()}, {"candidate_window_ids", std::move(ids)}}));
  }
  if (chosen->process_instance != token) {
    return std::unexpected(with_details(
        adapter_error(ErrorCode::AppUnresponsive,
                      "Application process instance changed while waiting for its window"),
        json{{"complete", false}, {"pid", pid}}));
  }
  return std::optional(*chosen);
}

LaunchedApplication launch_window_result(const Platform& p, std::optional<WindowRecord> window,
                                         std::string name, std::string token, std::uint32_t pid) {
  LaunchedApplication out;
  out.window = std::move(window);
  out.name = std::move(name);
  out.process_instance = std::move(token);
  const auto checked = pid_to_i32(pid);
  out.pid = checked ? *checked : 0;
  out.renderer_activation_required = checked && detect_chromium_renderer(p.processes, *checked);
  return out;
}

}  // namespace tendril::macos
