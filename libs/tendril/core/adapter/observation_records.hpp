#pragma once
// The records an observation hands across the adapter interface: the windows and applications
// the platform lists (which the system operations take back), the raw nodes as the platform read
// them before the core builds its tree, and what the read was made under.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tendril/core/model/node_evidence.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

enum class TriFlag : std::uint8_t { Unknown, True, False };

struct WindowRecord {
  std::optional<Rect> bounds;
  std::string id;  // "w-<number>"; empty for an application-level target
  std::string title;
  std::string app_name;
  std::optional<std::string> process_instance;
  bool is_focused = false;
  bool is_main = false;
  TriFlag minimized = TriFlag::Unknown;  // copied, never tested by the core
  TriFlag visible = TriFlag::Unknown;
  std::int32_t pid = 0;
  // Whether the owner's accessibility window list holds this window.
  bool has_ax_window = false;
  bool operator==(const WindowRecord&) const = default;
};

struct AppRecord {
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> process_instance;
  std::int32_t pid = 0;
  TriFlag targetable_without_windows = TriFlag::Unknown;
  bool operator==(const AppRecord&) const = default;
};

// What the adapter reads: one raw node owning its children.
struct ObservationNode {
  NodeProperties properties;
  std::optional<std::uint64_t> native_index;    // absent: numbered by position
  std::vector<ObservationNode> children;        // native order
  std::optional<std::uint32_t> children_count;  // set when the depth limit stopped the read
  bool complete = false;
  bool children_listed = false;
  bool transparent = false;  // a wrapper that does not count toward the logical depth
};

// What an observation was read under, carried unchanged into its tree: the scope and surface,
// the process it belongs to, and what its target names (the application, the window, or the
// saved evidence of the element it started from).
struct ObservationSource {
  enum class Scope : std::uint8_t { Application, Window, Element, SavedRef };
  Scope scope = Scope::Window;
  SurfaceKind surface = SurfaceKind::Window;
  bool renderer_accessibility_forced = false;
  std::uint32_t pid = 0;
  std::optional<std::string> process_instance;
  std::optional<std::string> app_name;
  std::optional<std::string> window_id;  // a window scope's "w-<number>"; none for the whole app
  std::optional<std::string> window_title;
  std::optional<Rect> window_bounds;
  // Element: the root element's saved entry and reference text. SavedRef: the entry being
  // re-read, and the ref its path starts from when the reader knows one.
  std::optional<RefEntry> entry;
  std::optional<std::string> ref_text;
  std::optional<std::string> root_ref;
};

// The adapter's answer when one element's live evidence could not be read completely.
AdapterError live_evidence_incomplete_error();

}  // namespace tendril
