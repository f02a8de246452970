#pragma once
// The records the library hands back as JSON: snapshot nodes, rectangles, process
// targets, element states, query statistics, actionability verdicts and dispositions.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/response/disposition.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

inline constexpr double kMaxGeometry = 10'000'000.0;

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

bool is_valid_rect(const Rect& r);
bool is_valid_point(const Point& p);
AdapterResult<void> validate_rect(const Rect& r);
AdapterResult<void> validate_point(const Point& p);

// A fingerprint of the rectangle rounded to hundredths; none for an invalid rectangle.
std::optional<std::uint64_t> bounds_hash(const Rect& r);

struct ElementIdentifier {
  IdentifierKind kind = IdentifierKind::Unknown;
  std::string value;
  bool operator==(const ElementIdentifier&) const = default;
};

struct ProcessTarget {
  std::uint32_t pid = 0;
  std::string instance;
  bool operator==(const ProcessTarget&) const = default;
};

ProcessTarget process_target_new(std::uint32_t pid, std::string_view instance);
// None when the instance token is absent or empty.
std::optional<ProcessTarget> clone_process_target(std::uint32_t pid,
                                                  const std::optional<std::string>& instance);

struct SnapshotNode {
  std::optional<std::string> ref_id;
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<ElementIdentifier> native_id;
  std::optional<std::string> hint;
  std::vector<std::string> states;
  std::vector<std::string> available_actions;
  std::optional<Rect> bounds;
  std::optional<std::string> subrole;
  std::optional<std::string> role_description;
  std::optional<std::string> placeholder;
  std::vector<std::string> dom_classes;
  std::optional<std::uint32_t> children_count;
  bool subtree_truncated = false;
  std::vector<SnapshotNode> children;
  // Kept from the observation for the references a snapshot makes; never written to JSON.
  std::optional<Rect> visible_bounds;
  std::optional<std::string> retained_object;
};

struct ElementState {
  std::string role;
  std::vector<std::string> states;
  std::optional<std::string> value;
  std::optional<bool> enabled;
  std::optional<bool> hidden;
  std::optional<bool> offscreen;
};

struct LimitHits {
  std::uint64_t node_hits = 0, edge_hits = 0, child_hits = 0, child_label_hits = 0, text_hits = 0,
                depth_hits = 0, child_count_changes = 0;
};

struct QueryStats {
  struct Activation {
    bool attempted = false, succeeded = false, ready = false;
  } activation;
  struct Traversal {
    std::uint64_t nodes_visited = 0, peak_handles_owned = 0, web_wrapper_nodes = 0,
                  cycles_skipped = 0;
    std::uint8_t max_raw_depth = 0, max_logical_depth = 0;
    LimitHits limits;
  } traversal;
  struct Reads {
    std::uint64_t observation_attempts = 0, attribute_batches = 0, attributes_requested = 0,
                  child_reads = 0, action_reads = 0, fallback_reads = 0, cannot_complete = 0,
                  native_read_failures = 0, deadline_exhausted = 0;
  } reads;
  struct Identifiers {
    std::uint64_t values_observed = 0, nodes_with_identifiers = 0,
                  nodes_with_multiple_identifiers = 0, preferred_matches = 0, fallback_matches = 0;
  } identifiers;
  struct SemanticReads {
    std::uint64_t child_label_reads = 0, promotion_reads = 0, settable_reads = 0;
  } semantic_reads;
  struct Evaluation {
    std::uint32_t query_clause_count = 0, text_clause_count = 0;
    std::uint64_t memo_cells_evaluated = 0, self_filter_candidates = 0, matched_nodes = 0;
  } evaluation;
  std::uint64_t elapsed_us = 0;
};

enum class CheckStatus : std::uint8_t { Pass, Fail, Unknown };

struct Occluder {
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<Rect> bounds;
};

struct HitTestEvidence {
  std::uint8_t attempted = 0, unknown = 0, occluded = 0;
};

struct StabilityEvidence {
  std::uint32_t samples = 0;
  std::uint64_t span_ms = 0;
};

struct CheckResult {
  std::string check;
  CheckStatus status = CheckStatus::Unknown;
  std::optional<std::string> reason;
  // The error a failure maps to; kept for the gate, never written.
  std::optional<ErrorCode> opcode;
  std::optional<Occluder> occluder;
  std::optional<HitTestEvidence> hit_test;
  std::optional<StabilityEvidence> stability;
};

// How an action will reach the element: not through the pointer at all, by a semantic
// accessibility action, or by pointer input.
enum class ActionDelivery : std::uint8_t { None, Semantic, Pointer };

// The route of a verdict when the adapter gave none or was not asked.
inline constexpr std::uint8_t kRouteNotReported = 5;

struct ActionabilityVerdict {
  bool actionable = false;
  std::vector<CheckResult> checks;
  std::optional<Point> verified_point;
  // What the dispatch uses; none of it is written.
  ActionDelivery delivery = ActionDelivery::None;
  std::uint8_t route = kRouteNotReported;
  std::optional<Point> target_point;  // centre of positive live bounds
  std::optional<Rect> live_bounds;
  // Let through, not actionable, by the native-menu gesture exception.
  bool native_menu_gesture = false;
};

// JSON writers (keys in byte order; absent optional fields omitted).
nlohmann::json point_to_json(double x, double y);
nlohmann::json serialize_rect_value(const std::optional<Rect>& r);
// The compact field form: "key":{"x":..,"y":..,"width":..,"height":..} or "key":null.
std::string serialize_rect_entry(std::string_view key, const std::optional<Rect>& r);
nlohmann::ordered_json rect_compact_json(const std::optional<Rect>& r);
nlohmann::ordered_json point_compact_json(const Point& p);
void serialize_point_field(nlohmann::json& object, std::string_view key, const Point& p);
void serialize_kind_field(nlohmann::json& object, std::string_view kind);
void serialize_process_field(nlohmann::json& object, const ProcessTarget& process);
void serialize_limits_field(nlohmann::json& object, const LimitHits& limits);
nlohmann::json process_target_json(const ProcessTarget& process);

nlohmann::json snapshot_node_to_json(const SnapshotNode& node);
nlohmann::json serialize_element_state(const ElementState& state);
nlohmann::json serialize_query_stats(const QueryStats& stats);
nlohmann::json serialize_actionability_verdict(const ActionabilityVerdict& verdict);
nlohmann::json disposition_json(DispatchDisposition delivery);

// Both coordinates (or all four members) required, integers taken as doubles, other members
// ignored.
pelto::json::Result<Point> read_point(const pelto::json::Value& value);
pelto::json::Result<Rect> read_rect(const pelto::json::Value& value);

// Reads {"delivery", "retry"}; the two must agree.
pelto::json::Result<DispatchDisposition> dispatch_disposition_from_value(
    const pelto::json::Value& value);

}  // namespace tendril
