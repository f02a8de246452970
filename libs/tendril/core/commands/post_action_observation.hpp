#pragma once
// Looking at a saved element's owner again after an action whose delivery is uncertain: who
// owns the element now (its window, its application, its menu surface, nobody, or a process that
// does not answer), one locator check of the post-action selector inside that owner, and the
// polls that turn what they saw into one of seven outcomes for the caller.

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/locator/locator_query.hpp"
#include "tendril/core/model/post_action_wait.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/system/target_lookup.hpp"

namespace tendril {

// The owner of a saved element: a target (its live window, or its application as an
// application-level record, read under `surface`), gone (maybe with the state the process
// ended in), or unresponsive.
struct ObservationOwner {
  enum class Kind : std::uint8_t { Target, Gone, Unresponsive };
  Kind kind = Kind::Target;
  WindowRecord target;
  SurfaceKind surface = SurfaceKind::Window;
  std::optional<ProcessState> state;
};

// One check: the process state only when the owner is gone or unresponsive; `complete` when
// the locator read enough that a missing match means absence.
struct OwnerObservation {
  std::optional<ProcessState> state;
  bool matched = false;
  bool complete = false;
};

// The entry's menu or menu-bar surface, its own surface for a window-less root, else window.
SurfaceKind observation_surface(const RefEntry& entry);

AdapterResult<ObservationOwner> resolve_observation_owner(const PlatformAdapter& adapter,
                                                          const RefEntry& entry, Deadline d);
AdapterResult<OwnerObservation> observe_ref_owner(const PlatformAdapter& adapter,
                                                  const RefEntry& entry, const LocatorQuery& query,
                                                  Deadline d);
// The first candidate whose element is found answers; no candidate holds no match.
AdapterResult<OwnerObservation> observe_selector_in_owners(
    const PlatformAdapter& adapter, const std::vector<LookupTarget>& candidates,
    SurfaceKind surface, const LocatorQuery& query, Deadline d);

// Never fails: every failure becomes an outcome of the returned "post_action_observation".
nlohmann::json observe_after_uncertain_delivery(const PlatformAdapter& adapter,
                                                const RefEntry& entry, const PostActionWait& wait,
                                                Instant start);

bool is_transient_observation_error(const AdapterError& error,
                                    const std::optional<std::string>& window_id);
bool is_transient_window_error(const AdapterError& error,
                               const std::optional<std::string>& window_id);
bool is_complete_surface_absence(const AdapterError& error, SurfaceKind surface);
nlohmann::json error_summary_json(const AdapterError& error);

}  // namespace tendril
