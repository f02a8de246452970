#pragma once
// Turning what a user names (an application name, a window id, a surface, or nothing) into
// exact targets: windows with their owning process, or an application with its process
// instance. Nothing is guessed: candidates left over after the tie-break rules fail as
// AMBIGUOUS_TARGET with a summary of each, and a candidate without a process-instance token
// stops the lookup. The desktop is read through list_windows and query_applications, handed in
// as plain functions, and, for the whole lookup, the frontmost application and the owners of
// shell surfaces.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril {

using ListWindows =
    std::function<AdapterResult<std::vector<WindowRecord>>(const WindowQuery&, Deadline)>;
using QueryApplications =
    std::function<AdapterResult<ApplicationInventory>(const ApplicationQuery&, Deadline)>;
ListWindows list_windows_of(const ObservationAdapter& adapter);
QueryApplications query_applications_of(const ObservationAdapter& adapter);

// Candidate summaries in error details stop at ten.
inline constexpr std::size_t kCandidateSummaryLimit = 10;

// One target of a command: a window (an application-level window record too) or a whole
// application.
using LookupTarget = std::variant<WindowRecord, AppRecord>;
const std::string& target_app_name(const LookupTarget& target);

// The ordered, non-empty list of candidate targets for a snapshot of `surface`.
AdapterResult<std::vector<LookupTarget>> resolve_target_app(
    const ObservationAdapter& adapter, const std::optional<std::string>& app_name,
    const std::optional<std::string>& window_id, SurfaceKind surface, Deadline d);
// The one window (or application-level record) that presents `surface`.
AdapterResult<WindowRecord> resolve_shell_surface(const ObservationAdapter& adapter,
                                                  const std::optional<std::string>& app_name,
                                                  const std::optional<std::string>& window_id,
                                                  SurfaceKind surface, Deadline d);

AdapterResult<WindowRecord> find_window(const ListWindows& list_windows,
                                        const QueryApplications& query_applications,
                                        const std::optional<std::string>& app_name,
                                        const std::optional<std::string>& window_id, Deadline d);
// The application's windows, or the focused window when no application is named.
AdapterResult<std::vector<WindowRecord>> list_app_windows(
    const ListWindows& list_windows, const std::optional<std::string>& app_name, Deadline d);
// Visible before hidden, then the focused one, then main windows; AMBIGUOUS_TARGET with the
// message when several remain.
AdapterResult<WindowRecord> select_window(std::vector<WindowRecord> candidates,
                                          AdapterError fallback, std::string_view message);

AdapterResult<AppRecord> find_running_app(const QueryApplications& query_applications,
                                          std::string_view name, Deadline d);
AdapterResult<std::vector<AppRecord>> query_apps_exact(const QueryApplications& query_applications,
                                                       std::string_view name,
                                                       const std::optional<std::string>& bundle_id,
                                                       Deadline d);
AdapterResult<AppRecord> select_exact_app(std::vector<AppRecord> candidates, std::string_view name);
AdapterResult<void> check_identity_complete(const std::vector<AppRecord>& candidates,
                                            std::string_view name);
// The window's application with exactly the window's process instance.
AdapterResult<AppRecord> app_of_window(const WindowRecord& window,
                                       const QueryApplications& query_applications, Deadline d);
AdapterResult<ProcessTarget> process_target_of(const AppRecord& app);
// The one running application that is still exactly the expected process; STALE_REF when it
// was replaced (a restart under the same pid or name).
AdapterResult<AppRecord> confirm_app_identity_before_mutation(
    const QueryApplications& query_applications, const AppRecord& expected, Deadline d);

// The application as a window record without a window: empty id and title.
WindowRecord app_target_spec(const AppRecord& app);
// WINDOW_NOT_FOUND: the application runs but shows no window that matches.
AdapterError app_has_no_window_error(std::string_view app_name);

}  // namespace tendril
