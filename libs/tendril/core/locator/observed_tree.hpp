#pragma once
// One accessibility observation as the engine reasons about it: the adapter's raw nodes
// flattened into index-addressed nodes in native document order, with per-node
// completeness and logical depth, and the projection back into snapshot nodes.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tendril/core/model/native_handle.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

// Evidence read from the platform: present with a value, absent, or not known.
template <class T>
class TriState {
 public:
  enum class Kind : std::uint8_t { Present, Absent, Unknown };

  TriState() = default;
  static TriState present(T value) { return TriState(Kind::Present, std::move(value)); }
  static TriState absent() { return TriState(Kind::Absent, std::nullopt); }
  static TriState unknown() { return TriState(); }

  Kind kind() const { return kind_; }
  bool is_present() const { return kind_ == Kind::Present; }
  const T* get() const { return is_present() ? &*value_ : nullptr; }
  T* get() { return is_present() ? &*value_ : nullptr; }
  bool operator==(const TriState&) const = default;

 private:
  TriState(Kind kind, std::optional<T> value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_ = Kind::Unknown;
  std::optional<T> value_;
};

struct NodeProperties {
  std::optional<std::size_t> preferred_identifier;
  std::vector<ElementIdentifier> identifiers;
  std::optional<std::string> retained_object;  // the element token, when the adapter makes one
  std::optional<NativeHandle> element;         // the live element the node was read from
  bool identifiers_complete = false;
  TriState<Rect> bounds;
  TriState<Rect> visible_bounds;
  std::vector<std::string> dom_classes;
  std::optional<std::string> subrole;
  std::optional<std::string> role_description;
  std::optional<std::string> placeholder;
  TriState<std::vector<std::string>> available_actions;
  TriState<std::string> role;
  TriState<std::string> name;
  TriState<std::string> description;
  TriState<std::string> value;
  TriState<std::vector<std::string>> states;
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

struct ObservedNode {
  NodeProperties properties;
  std::vector<std::uint32_t> children;
  std::optional<std::string> ref_id;
  std::optional<std::uint32_t> children_count;
  std::vector<std::uint64_t> native_path;  // from the observation root; empty for a root
  std::uint32_t index = 0;
  bool subtree_complete = false;
  bool children_listed = false;
};

struct ObservedTree {
  ObservationSource source;
  std::vector<ObservedNode> nodes;  // pre-order, native document order
  std::vector<std::uint32_t> roots;
  std::vector<std::uint8_t> logical_depths;
  QueryStats query_stats;
  bool complete = false;
};

AdapterResult<ObservedTree> build_observed_tree(std::vector<ObservationNode> roots,
                                                ObservationSource source, QueryStats stats,
                                                bool complete);
// Appends `node` and its subtree; answers the node's index.
AdapterResult<std::uint32_t> build_observed_nodes(ObservedTree& tree, ObservationNode node,
                                                  std::vector<std::uint64_t> native_path,
                                                  std::uint8_t depth);

bool is_structurally_complete(const ObservedTree& tree);

// A text as identity comparison sees it: present only with a non-blank text.
struct TextEntry {
  enum class Kind : std::uint8_t { Present, Absent, Unknown } kind = Kind::Unknown;
  const std::string* text = nullptr;  // set when present
};

struct NodeTextView {
  TextEntry role, name, value, description;
  const std::vector<ElementIdentifier>* identifiers = nullptr;
  bool identifiers_complete = false;
};
NodeTextView node_text_view(const NodeProperties& properties);

// Moves ref ids, states and actions out of the nodes: a tree is projected once.
AdapterResult<SnapshotNode> project_snapshot_node(ObservedTree& tree, std::uint32_t index);

struct ProjectedRoot {
  SnapshotNode root;
  bool complete = false;
  std::size_t node_count = 0;
};
AdapterResult<ProjectedRoot> project_single_root(ObservedTree& tree);

// The adapter's answer when one element's live evidence could not be read completely.
AdapterError live_evidence_incomplete_error();

}  // namespace tendril
