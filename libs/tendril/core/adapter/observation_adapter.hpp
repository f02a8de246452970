#pragma once
// The observation operations of the platform adapter (operations 0 to 28): the frontmost
// application, windows and the application inventory, tree reads under their limits, saved
// references re-found, and live reads of one element; with the records that exist only to cross
// them. Operations with a body are the defaults the core supplies.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tendril/core/adapter/observation_records.hpp"
#include "tendril/core/adapter/tree_limits.hpp"
#include "tendril/core/model/native_handle.hpp"
#include "tendril/core/model/node_evidence.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/session/interaction_lease.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

struct WindowQuery {
  std::optional<std::string> app_name;
  bool focused_only = false;
};

struct AllApplications {};
struct ApplicationsContaining {
  std::string text;
};
struct ExactApplication {
  std::string name;
  std::optional<std::string> bundle_id;
};
// Kind numbers follow the order of the alternatives: 0 All, 1 Contains, 2 Exact.
using ApplicationQuery = std::variant<AllApplications, ApplicationsContaining, ExactApplication>;

struct ApplicationInventory {
  std::vector<AppRecord> applications;
  std::vector<nlohmann::json> skipped;  // processes that could not become records
};

struct LiveBounds {
  Rect bounds;
  std::vector<nlohmann::json> evidence;
};

struct ElementGeometry {
  Rect frame;
  std::vector<nlohmann::json> evidence;
};

// An element of an earlier observation as the root of a new one: its reference text (named in
// errors), its live handle, and its saved entry, whose process identity it is read under.
struct ElementTarget {
  std::string ref_text;
  NativeHandle element;
  RefEntry entry;
};

inline constexpr std::uint8_t kApplicationScope = 0;
inline constexpr std::uint8_t kWindowScope = 1;
inline constexpr std::uint8_t kElementScope = 2;

// What observe_target reads: the application (or its surface of the kind), one window, or the
// subtree of one element (`element` set).
struct ObservationRequest {
  std::uint8_t scope = kWindowScope;
  SurfaceKind surface = SurfaceKind::Window;
  WindowRecord target;
  std::optional<ElementTarget> element = std::nullopt;
};

// The process an observation reads, when its instance token is known: the element root's saved
// entry's, else the target record's.
std::optional<ProcessTarget> observation_process(const ObservationRequest& request);
// The source a tree read for `request` carries: the target's process, names and surface.
ObservationSource observation_source(const ObservationRequest& request,
                                     bool renderer_accessibility_forced);

// What strict resolution hands the platform's veto with a candidate: its deadline and the
// desktop interaction lease it holds, if any.
struct ResolutionContext {
  Deadline deadline;
  const InteractionLease* lease = nullptr;
};

// The raw observation, before the core builds its tree.
struct RawObservation {
  std::vector<ObservationNode> roots;
  ObservationSource source;
  QueryStats stats;
  bool complete = false;
};

// What a snapshot reads and how it shapes the tree it returns.
struct SnapshotOptions {
  // Keep the nodes' bounds; without them a reference records bounds only when it has no other
  // identity evidence.
  bool include_bounds = true;
  // Leave out leaves that carry no reference, are not interactive and are not truncated.
  bool drop_plain_leaves = false;
  // Replace a group that carries nothing of its own by its only child.
  bool flatten_groups = false;
  // Structure only, the logical depth capped at 3.
  bool skeleton = false;
  // Read with the renderer's accessibility forced on; copied into every reference.
  bool renderer_flag = false;
  SurfaceKind surface = SurfaceKind::Window;
  std::uint8_t max_depth = kMaxRawDepth;  // 1 to 50
};

struct ObservedSnapshot {
  SnapshotNode root;
  bool observation_incomplete = false;
  std::size_t nodes_observed = 0;
  QueryStats stats;
};

// A text range in UTF-16 units.
struct TextRange {
  std::uint64_t location = 0;
  std::uint64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

struct FocusedElement {
  NativeHandle element;
  std::optional<Rect> bounds;
};

// One open surface an action left behind, as an operation report lists it.
struct ReportSurface {
  std::string id;    // its path label, e.g. "app/menus/0" or "focused-window/children/1"
  std::string type;  // "menu", "context_menu", "sheet", "alert" or "popover"
  std::optional<std::string> title;
  std::optional<std::uint64_t> item_count;  // menus only
  std::vector<std::string> unclassified_items;
  bool operator==(const ReportSurface&) const = default;
};

// What lies at a point relative to an element: the element itself or something inside it,
// another element on top of it (described when it could be read), or no answer.
struct HitTestOutcome {
  enum class Kind : std::uint8_t { ReceivesEvents, Occluded, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<Occluder> occluder;
};

// What live_element_state reads of one element: its state as a report shows it, and the node as
// read (live bounds, identity texts, typed identifiers, element token, action names), with
// whether the state names are complete enough to stand in for a hidden or offscreen flag that is
// not known.
struct LiveElementState {
  ElementState state;
  NodeProperties node;
  bool canonical_states = false;
};

// One window of the window server's on-screen list as the window server answers it: its number
// (0 when it has none), owner, title, place in points, layer and whether it is on screen.
struct WindowServerWindow {
  std::string title;
  std::string owner;
  Rect bounds;
  std::uint32_t number = 0;
  std::int32_t pid = 0;
  std::int32_t layer = 0;
  bool on_screen = true;
};

class ObservationAdapter {
 public:
  virtual ~ObservationAdapter() = default;

  // Read this surface from the application element (menu and menubar).
  virtual bool is_application_surface(std::uint8_t surface_code) const;
  virtual AdapterResult<std::optional<AppRecord>> frontmost_application(Deadline d) const = 0;
  virtual bool optional_observation_flag() const { return false; }
  // The open native menus that contain the element, nearest first.
  virtual AdapterResult<std::vector<NativeHandle>> native_menu_ancestry(const NativeHandle& h,
                                                                        Deadline d) const = 0;
  // A read cut short by a budget or the deadline is an incomplete observation.
  virtual AdapterResult<RawObservation> observe_target(const ObservationRequest& request,
                                                       const TreeLimits& limits) const = 0;
  virtual AdapterResult<std::vector<WindowRecord>> list_windows(const WindowQuery& query,
                                                                Deadline d) const = 0;
  virtual AdapterResult<std::vector<AppRecord>> list_apps(Deadline d) const = 0;
  // The window server's list front to back, unchecked; empty by the core's default.
  virtual std::vector<WindowServerWindow> window_server_list() const;
  virtual AdapterResult<ApplicationInventory> application_inventory(Deadline d) const = 0;
  virtual AdapterResult<std::vector<AppRecord>> find_applications(
      const std::optional<std::string>& name, const std::optional<std::string>& bundle_id,
      Deadline d) const = 0;
  virtual AdapterResult<ApplicationInventory> query_applications(const ApplicationQuery& query,
                                                                 Deadline d) const;
  // A complete observation projected as one snapshot tree.
  virtual AdapterResult<ObservedSnapshot> observe_tree(const WindowRecord& window,
                                                       const SnapshotOptions& options,
                                                       Deadline d) const = 0;
  // The live element an entry's element token names.
  virtual AdapterResult<NativeHandle> resolve_element_token(const RefEntry& entry,
                                                            Deadline d) const = 0;
  virtual bool element_tokens_available() const = 0;
  // A platform's veto on the one candidate strict resolution matched (its element token
  // when it has one); an error ends the resolution. The core's default lets it go on.
  virtual AdapterResult<void> resolve_saved_target_fallback(
      const RefEntry& entry, std::optional<std::string_view> element_token,
      const ResolutionContext& context) const;
  // The saved element re-identified; the caller re-verifies its identity.
  virtual AdapterResult<NativeHandle> resolve_saved_target(const RefEntry& entry,
                                                           Deadline d) const = 0;
  virtual AdapterResult<TextRange> selected_text_range(const NativeHandle& h, Deadline d) const = 0;
  // The application's open menus, then the focused window's sheets, alerts and popovers.
  virtual AdapterResult<std::vector<ReportSurface>> focused_window_surface(
      const ProcessTarget& target, Deadline d) const = 0;
  // The application-level record of the process that presents a shell surface.
  virtual AdapterResult<WindowRecord> shell_surface_owner(SurfaceKind surface,
                                                          Deadline d) const = 0;
  virtual AdapterResult<LiveBounds> live_element_bounds(const NativeHandle& h,
                                                        Deadline d) const = 0;
  // Fails with live_evidence_incomplete_error when the state cannot be read whole.
  virtual AdapterResult<LiveElementState> live_element_state(const NativeHandle& h,
                                                             Deadline d) const = 0;
  virtual AdapterResult<Rect> element_frame(const NativeHandle& h, Deadline d) const = 0;
  virtual AdapterResult<Rect> caret_bounds(const NativeHandle& h, Deadline d) const = 0;
  // The focused element of the application, or of the whole system without a pid.
  virtual AdapterResult<std::optional<FocusedElement>> focused_element(
      std::optional<std::uint32_t> pid, Deadline d) const = 0;
  virtual AdapterResult<ElementGeometry> element_geometry(const NativeHandle& h, Deadline d) const;
  // Nothing, or the platform's verdict on whether the element receives events.
  virtual std::optional<bool> receives_events_override(const NativeHandle&, Deadline) const {
    return std::nullopt;
  }
  virtual AdapterResult<HitTestOutcome> hit_test(const NativeHandle& h, double x, double y,
                                                 Deadline d) const = 0;
  virtual void optional_observation_hook(const nlohmann::json&) const {}
};

// Whether a candidate application name passes the query (Exact by app_name_matches,
// Contains by normalize_match_text and normalized_contains, All always).
bool app_selector_matches(const ApplicationQuery& query, std::string_view candidate_name);

}  // namespace tendril
