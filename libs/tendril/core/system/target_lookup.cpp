#include "tendril/core/system/target_lookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/encoding/ascii.hpp"

namespace tendril {

namespace {

using nlohmann::json;

constexpr std::string_view kMoreThanOneWindow = "More than one window matches the target";

bool has_token(const std::optional<std::string>& token) { return token && !token->empty(); }

json tri_json(TriFlag flag) {
  if (flag == TriFlag::Unknown) return nullptr;
  return flag == TriFlag::True;
}

// Surfaces that a shell process presents, asked of shell_surface_owner first. Without an
// application name the menu-bar extras are one of them too.
bool is_owner_surface(SurfaceKind surface, bool named) {
  switch (surface) {
    case SurfaceKind::Taskbar:
    case SurfaceKind::SystemTray:
    case SurfaceKind::QuickSettings:
    case SurfaceKind::Dock:
    case SurfaceKind::SystemTrayOverflow:
    case SurfaceKind::StartMenu:
    case SurfaceKind::ActionCenter:
      return true;
    case SurfaceKind::MenuBarExtras:
      return !named;
    default:
      return false;
  }
}

// The platform's way of saying that the surface has no owner process.
bool is_unsupported_owner_lookup(const AdapterError& e) {
  return e.code == ErrorCode::PlatformNotSupported &&
         e.message == "resolve_shell_surface is not supported on this platform";
}

AdapterError window_ambiguity(std::string_view message, const std::vector<WindowRecord>& left) {
  json summaries = json::array();
  for (std::size_t i = 0; i < left.size() && i < kCandidateSummaryLimit; ++i) {
    const WindowRecord& w = left[i];
    summaries.push_back({{"id", w.id},
                         {"is_focused", w.is_focused},
                         {"title", w.title},
                         {"visible", tri_json(w.visible)}});
  }
  AdapterError error = with_suggestion(ambiguous_target_error_from(std::string(message)),
                                       "Run 'list-windows' and retry with --window-id <id>.");
  return with_details(std::move(error),
                      json{{"candidate_count", left.size()},
                           {"candidate_summaries_truncated", left.size() > kCandidateSummaryLimit},
                           {"candidates", std::move(summaries)}});
}

AdapterError app_instances_ambiguity(std::string_view name, const std::vector<AppRecord>& apps) {
  json pids = json::array();
  std::string pid_list;
  json summaries = json::array();
  for (std::size_t i = 0; i < apps.size(); ++i) {
    pids.push_back(apps[i].pid);
    pid_list += (i == 0 ? "" : ",") + std::to_string(apps[i].pid);
    if (i < kCandidateSummaryLimit) {
      summaries.push_back({{"name", apps[i].name},
                           {"pid", apps[i].pid},
                           {"process_instance", apps[i].process_instance.value_or("")}});
    }
  }
  AdapterError error = adapter_error(
      ErrorCode::AmbiguousTarget, fmt::format("Multiple application instances matched '{}'", name));
  error = with_suggestion(
      std::move(error), fmt::format("{} running instances match (pids [{}]); this command selects "
                                    "a process by name and has no pid or instance flag to "
                                    "disambiguate",
                                    apps.size(), pid_list));
  error = with_details(std::move(error),
                       json{{"candidate_count", apps.size()},
                            {"candidate_pids", std::move(pids)},
                            {"candidate_summaries_truncated", apps.size() > kCandidateSummaryLimit},
                            {"candidates", std::move(summaries)}});
  return not_delivered(std::move(error));
}

// The first focused candidate, else the first visible one, else the first.
WindowRecord first_preferred(std::vector<WindowRecord>& candidates) {
  auto it = std::find_if(candidates.begin(), candidates.end(),
                         [](const WindowRecord& w) { return w.is_focused; });
  if (it == candidates.end()) {
    it = std::find_if(candidates.begin(), candidates.end(),
                      [](const WindowRecord& w) { return w.visible == TriFlag::True; });
  }
  return std::move(it == candidates.end() ? candidates.front() : *it);
}

// A named application without a window is a target as a whole only when it says it may be.
AdapterResult<WindowRecord> windowless_app(const QueryApplications& query_applications,
                                           const std::string& name, Deadline d) {
  auto app = find_running_app(query_applications, name, d);
  if (!app) {
    if (app.error().code == ErrorCode::PlatformNotSupported)
      return std::unexpected(app_has_no_window_error(name));
    return std::unexpected(std::move(app.error()));
  }
  if (app->targetable_without_windows == TriFlag::True) return app_target_spec(*app);
  return std::unexpected(app_has_no_window_error(name));
}

// The main windows among the candidates for a window-owned surface, focused ones first, then
// visible ones; none when no candidate is a main window.
AdapterResult<std::vector<LookupTarget>> owned_surface_windows(
    const ObservationAdapter& adapter, const std::optional<std::string>& app_name,
    SurfaceKind surface, Deadline d) {
  const ListWindows list_windows = list_windows_of(adapter);
  std::vector<WindowRecord> candidates;
  if (app_name) {
    auto listed = list_app_windows(list_windows, app_name, d);
    if (!listed) return std::unexpected(std::move(listed.error()));
    candidates = std::move(*listed);
  } else {
    auto owner = resolve_shell_surface(adapter, std::nullopt, std::nullopt, surface, d);
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto listed = list_app_windows(list_windows, owner->app_name, d);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (auto& w : *listed) {
      if (w.pid == owner->pid) candidates.push_back(std::move(w));
    }
    if (candidates.empty()) candidates.push_back(std::move(*owner));
  }
  std::erase_if(candidates, [](const WindowRecord& w) { return !w.is_main; });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const WindowRecord& a, const WindowRecord& b) {
                     if (a.is_focused != b.is_focused) return a.is_focused;
                     return (a.visible == TriFlag::True) && (b.visible != TriFlag::True);
                   });
  return std::vector<LookupTarget>(std::make_move_iterator(candidates.begin()),
                                   std::make_move_iterator(candidates.end()));
}

}  // namespace

ListWindows list_windows_of(const ObservationAdapter& adapter) {
  return
      [&adapter](const WindowQuery& query, Deadline d) { return adapter.list_windows(query, d); };
}

QueryApplications query_applications_of(const ObservationAdapter& adapter) {
  return [&adapter](const ApplicationQuery& query, Deadline d) {
    return adapter.query_applications(query, d);
  };
}

const std::string& target_app_name(const LookupTarget& target) {
  if (const auto* w = std::get_if<WindowRecord>(&target)) return w->app_name;
  return std::get<AppRecord>(target).name;
}

AdapterResult<std::vector<LookupTarget>> resolve_target_app(
    const ObservationAdapter& adapter, const std::optional<std::string>& app_name,
    const std::optional<std::string>& window_id, SurfaceKind surface, Deadline d) {
  const ListWindows list_windows = list_windows_of(adapter);
  const QueryApplications query_applications = query_applications_of(adapter);
  if (adapter.is_application_surface(static_cast<std::uint8_t>(surface))) {
    AdapterResult<AppRecord> app = std::unexpected(AdapterError{});
    if (window_id) {
      auto window = find_window(list_windows, query_applications, app_name, window_id, d);
      if (!window) return std::unexpected(std::move(window.error()));
      app = app_of_window(*window, query_applications, d);
    } else if (app_name) {
      app = find_running_app(query_applications, *app_name, d);
    } else {
      auto front = adapter.frontmost_application(d);
      if (!front) return std::unexpected(std::move(front.error()));
      if (!*front) {
        return std::unexpected(not_delivered(adapter_error(
            ErrorCode::AppNotFound, "No focused application was found when --app was omitted")));
      }
      app = std::move(**front);
    }
    if (!app) return std::unexpected(std::move(app.error()));
    if (auto target = process_target_of(*app); !target)
      return std::unexpected(std::move(target.error()));
    return std::vector<LookupTarget>{std::move(*app)};
  }
  if (!window_id && (surface == SurfaceKind::Sheet || surface == SurfaceKind::Popover ||
                     surface == SurfaceKind::Alert)) {
    auto owned = owned_surface_windows(adapter, app_name, surface, d);
    if (!owned || !owned->empty()) return owned;
  }
  auto window = resolve_shell_surface(adapter, app_name, window_id, surface, d);
  if (!window) return std::unexpected(std::move(window.error()));
  return std::vector<LookupTarget>{std::move(*window)};
}

AdapterResult<WindowRecord> resolve_shell_surface(const ObservationAdapter& adapter,
                                                  const std::optional<std::string>& app_name,
                                                  const std::optional<std::string>& window_id,
                                                  SurfaceKind surface, Deadline d) {
  const ListWindows list_windows = list_windows_of(adapter);
  const QueryApplications query_applications = query_applications_of(adapter);
  if (is_owner_surface(surface, app_name.has_value())) {
    auto owner = adapter.shell_surface_owner(surface, d);
    if (owner && (!window_id || owner->id == *window_id)) return owner;
    if (!owner && !window_id && !is_unsupported_owner_lookup(owner.error()))
      return std::unexpected(std::move(owner.error()));
  }
  if (window_id || (surface == SurfaceKind::Window && !app_name))
    return find_window(list_windows, query_applications, app_name, window_id, d);
  auto candidates = list_app_windows(list_windows, app_name, d);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (candidates->empty() && app_name &&
      (surface == SurfaceKind::Window || surface == SurfaceKind::Menubar ||
       surface == SurfaceKind::MenuBarExtras)) {
    return windowless_app(query_applications, *app_name, d);
  }
  if (!candidates->empty() && app_name && surface == SurfaceKind::Window) {
    return select_window(std::move(*candidates), app_has_no_window_error(*app_name),
                         kMoreThanOneWindow);
  }
  if (candidates->empty()) {
    return std::unexpected(not_delivered(
        adapter_error(ErrorCode::WindowNotFound,
                      fmt::format("No window found to identify the application owning surface '{}'",
                                  surface_kind_name(surface)))));
  }
  return first_preferred(*candidates);
}

AdapterResult<WindowRecord> find_window(const ListWindows& list_windows,
                                        const QueryApplications& query_applications,
                                        const std::optional<std::string>& app_name,
                                        const std::optional<std::string>& window_id, Deadline d) {
  auto listed = list_windows(WindowQuery{app_name, !app_name && !window_id}, d);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (window_id) {
    for (auto& w : *listed) {
      if (w.id == *window_id) return std::move(w);
    }
    return std::unexpected(not_delivered(
        with_suggestion(adapter_error(ErrorCode::WindowNotFound, "No window with id " + *window_id),
                        "Run 'list-windows' to see available window IDs.")));
  }
  if (!app_name) {
    return select_window(std::move(*listed),
                         adapter_error(ErrorCode::WindowNotFound, "No focused window found"),
                         kMoreThanOneWindow);
  }
  if (listed->empty()) {
    // A name that matches no running application says so rather than "no window".
    auto app = find_running_app(query_applications, *app_name, d);
    if (!app && app.error().code == ErrorCode::AppNotFound)
      return std::unexpected(std::move(app.error()));
  }
  return select_window(std::move(*listed), app_has_no_window_error(*app_name), kMoreThanOneWindow);
}

AdapterResult<std::vector<WindowRecord>> list_app_windows(
    const ListWindows& list_windows, const std::optional<std::string>& app_name, Deadline d) {
  return list_windows(WindowQuery{app_name, !app_name}, d);
}

AdapterResult<WindowRecord> select_window(std::vector<WindowRecord> candidates,
                                          AdapterError fallback, std::string_view message) {
  if (candidates.empty()) return std::unexpected(not_delivered(std::move(fallback)));
  if (candidates.size() == 1) return std::move(candidates.front());
  const auto keep_only = [&](auto&& wanted) {
    if (std::any_of(candidates.begin(), candidates.end(), wanted)) {
      std::erase_if(candidates, [&](const WindowRecord& w) { return !wanted(w); });
    }
    return candidates.size() == 1;
  };
  if (keep_only([](const WindowRecord& w) { return w.visible == TriFlag::True; }))
    return std::move(candidates.front());
  const auto focused = [](const WindowRecord& w) { return w.is_focused; };
  if (std::count_if(candidates.begin(), candidates.end(), focused) == 1)
    return std::move(*std::find_if(candidates.begin(), candidates.end(), focused));
  if (keep_only([](const WindowRecord& w) { return w.is_main; }))
    return std::move(candidates.front());
  return std::unexpected(window_ambiguity(message, candidates));
}

AdapterResult<AppRecord> find_running_app(const QueryApplications& query_applications,
                                          std::string_view name, Deadline d) {
  auto apps = query_apps_exact(query_applications, name, std::nullopt, d);
  if (!apps) return std::unexpected(std::move(apps.error()));
  return select_exact_app(std::move(*apps), name);
}

AdapterResult<std::vector<AppRecord>> query_apps_exact(const QueryApplications& query_applications,
                                                       std::string_view name,
                                                       const std::optional<std::string>& bundle_id,
                                                       Deadline d) {
  auto inventory = query_applications(ExactApplication{std::string(name), bundle_id}, d);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  if (!inventory->skipped.empty()) {
    return std::unexpected(not_delivered(
        with_details(app_unresponsive_error(name),
                     json{{"kind", "app_inventory_incomplete"}, {"skipped", inventory->skipped}})));
  }
  return std::move(inventory->applications);
}

AdapterResult<void> check_identity_complete(const std::vector<AppRecord>& candidates,
                                            std::string_view name) {
  const auto incomplete =
      std::count_if(candidates.begin(), candidates.end(),
                    [](const AppRecord& a) { return !has_token(a.process_instance); });
  if (incomplete == 0) return {};
  return std::unexpected(with_details(
      adapter_error(
          ErrorCode::ActionNotSupported,
          fmt::format("Application inventory for '{}' has incomplete process identity", name)),
      json{{"candidate_count", candidates.size()}, {"incomplete_identity_count", incomplete}}));
}

AdapterResult<AppRecord> select_exact_app(std::vector<AppRecord> candidates,
                                          std::string_view name) {
  if (auto ok = check_identity_complete(candidates, name); !ok)
    return std::unexpected(std::move(ok.error()));
  if (candidates.size() == 1) return std::move(candidates.front());
  if (candidates.empty()) {
    return std::unexpected(not_delivered(with_suggestion(
        adapter_error(
            ErrorCode::AppNotFound,
            fmt::format("Application '{}' was not found with exact process identity", name)),
        "Application name as reported by list-apps")));
  }
  return std::unexpected(app_instances_ambiguity(name, candidates));
}

AdapterResult<AppRecord> app_of_window(const WindowRecord& window,
                                       const QueryApplications& query_applications, Deadline d) {
  if (!has_token(window.process_instance)) {
    return std::unexpected(
        adapter_error(ErrorCode::ActionNotSupported, "Window has no process-instance identity"));
  }
  auto apps = query_apps_exact(query_applications, window.app_name, std::nullopt, d);
  if (!apps) return std::unexpected(std::move(apps.error()));
  std::erase_if(*apps, [&](const AppRecord& a) { return a.pid != window.pid; });
  if (auto ok = check_identity_complete(*apps, window.app_name); !ok)
    return std::unexpected(std::move(ok.error()));
  std::erase_if(*apps,
                [&](const AppRecord& a) { return a.process_instance != window.process_instance; });
  return select_exact_app(std::move(*apps), window.app_name);
}

AdapterResult<ProcessTarget> process_target_of(const AppRecord& app) {
  if (!has_token(app.process_instance)) {
    return std::unexpected(adapter_error(ErrorCode::ActionNotSupported,
                                         "Application has no process-instance identity"));
  }
  return ProcessTarget{static_cast<std::uint32_t>(std::max<std::int32_t>(app.pid, 0)),
                       *app.process_instance};
}

AdapterResult<AppRecord> confirm_app_identity_before_mutation(
    const QueryApplications& query_applications, const AppRecord& expected, Deadline d) {
  if (auto target = process_target_of(expected); !target)
    return std::unexpected(std::move(target.error()));
  auto apps = query_apps_exact(query_applications, expected.name, expected.bundle_id, d);
  if (!apps) return std::unexpected(std::move(apps.error()));
  std::erase_if(*apps, [&](const AppRecord& a) { return a.pid != expected.pid; });
  if (auto ok = check_identity_complete(*apps, expected.name); !ok)
    return std::unexpected(std::move(ok.error()));
  std::erase_if(*apps, [&](const AppRecord& a) {
    if (a.process_instance != expected.process_instance) return true;
    if (!app_name_matches(a.name, expected.name)) return true;
    return expected.bundle_id &&
           !(a.bundle_id && pelto::encoding::ascii_iequals(*a.bundle_id, *expected.bundle_id));
  });
  if (apps->empty())
    return std::unexpected(stale_ref_error("Application identity changed before mutation"));
  if (apps->size() == 1) return std::move(apps->front());
  return std::unexpected(with_details(
      ambiguous_target_error_from("Multiple exact application identities remained before mutation"),
      json{{"candidate_count", apps->size()}}));
}

WindowRecord app_target_spec(const AppRecord& app) {
  WindowRecord record;
  record.app_name = app.name;
  record.process_instance = app.process_instance;
  record.is_focused = false;
  record.is_main = true;
  record.minimized = TriFlag::Unknown;
  record.visible = TriFlag::Unknown;
  record.pid = app.pid;
  return record;
}

AdapterError app_has_no_window_error(std::string_view app_name) {
  return with_suggestion(
      adapter_error(
          ErrorCode::WindowNotFound,
          fmt::format("Application '{}' is running but has no matching window", app_name)),
      "Wait for the app to present a window, or run 'list-windows --app'.");
}

}  // namespace tendril
