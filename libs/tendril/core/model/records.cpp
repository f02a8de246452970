#include "tendril/core/model/records.hpp"

#include <array>
#include <cmath>

namespace tendril {
namespace {

bool within(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxGeometry; }

// Round half away from zero to a signed 64-bit integer; callers pass bounded values.
std::int64_t round_hundredths(double v) {
  return static_cast<std::int64_t>(std::llround(v * 100.0));
}

nlohmann::json number_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

void put_optional(nlohmann::json& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

void put_list(nlohmann::json& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

std::string_view check_status_name(CheckStatus s) {
  switch (s) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Fail:
      return "fail";
    case CheckStatus::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

bool is_valid_rect(const Rect& r) {
  return within(r.x) && within(r.y) && within(r.width) && within(r.height) && r.width >= 0 &&
         r.height >= 0;
}

bool is_valid_point(const Point& p) { return within(p.x) && within(p.y); }

AdapterResult<void> validate_rect(const Rect& r) {
  if (!is_valid_rect(r)) {
    return std::unexpected(adapter_error(
        ErrorCode::InvalidArgs,
        "Rectangle must contain finite bounded coordinates and non-negative bounded dimensions"));
  }
  return {};
}

AdapterResult<void> validate_point(const Point& p) {
  if (!is_valid_point(p)) {
    return std::unexpected(
        adapter_error(ErrorCode::InvalidArgs,
                      "Point coordinates must be finite and within platform geometry bounds"));
  }
  return {};
}

std::optional<std::uint64_t> bounds_hash(const Rect& r) {
  if (!is_valid_rect(r)) return std::nullopt;
  constexpr std::uint64_t kMultiplier = 0xf1357aea2e62a9c5ULL;
  std::uint64_t h = 0;
  for (double v : {r.x, r.y, r.width, r.height}) {
    const auto q = static_cast<std::uint64_t>(round_hundredths(v));
    h = (h + q) * kMultiplier;
  }
  return (h << 26) | (h >> 38);
}

ProcessTarget process_target_new(std::uint32_t pid, std::string_view instance) {
  return ProcessTarget{pid, std::string(instance)};
}

std::optional<ProcessTarget> clone_process_target(std::uint32_t pid,
                                                  const std::optional<std::string>& instance) {
  if (!instance || instance->empty()) return std::nullopt;
  return ProcessTarget{pid, *instance};
}

nlohmann::json point_to_json(double x, double y) {
  return nlohmann::json{{"x", number_or_null(x)}, {"y", number_or_null(y)}};
}

nlohmann::json serialize_rect_value(const std::optional<Rect>& r) {
  if (!r) return nullptr;
  return nlohmann::json{{"height", number_or_null(r->height)},
                        {"width", number_or_null(r->width)},
                        {"x", number_or_null(r->x)},
                        {"y", number_or_null(r->y)}};
}

nlohmann::ordered_json rect_compact_json(const std::optional<Rect>& r) {
  if (!r) return nullptr;
  nlohmann::ordered_json o;
  o["x"] = r->x;
  o["y"] = r->y;
  o["width"] = r->width;
  o["height"] = r->height;
  return o;
}

nlohmann::ordered_json point_compact_json(const Point& p) {
  nlohmann::ordered_json o;
  o["x"] = p.x;
  o["y"] = p.y;
  return o;
}

pelto::json::Result<Point> read_point(const pelto::json::Value& value) {
  using pelto::json::field;
  static const std::array<pelto::json::Field<Point>, 2> kFields = {
      field("x", &Point::x),
      field("y", &Point::y),
  };
  return pelto::json::read_record(value, "struct Point", kFields);
}

pelto::json::Result<Rect> read_rect(const pelto::json::Value& value) {
  using pelto::json::field;
  static const std::array<pelto::json::Field<Rect>, 4> kFields = {
      field("x", &Rect::x),
      field("y", &Rect::y),
      field("width", &Rect::width),
      field("height", &Rect::height),
  };
  return pelto::json::read_record(value, "struct Rect", kFields);
}

std::string serialize_rect_entry(std::string_view key, const std::optional<Rect>& r) {
  return pelto::json::dump(nlohmann::ordered_json(std::string(key))) + ":" +
         pelto::json::dump(rect_compact_json(r));
}

void serialize_point_field(nlohmann::json& object, std::string_view key, const Point& p) {
  object[std::string(key)] = point_to_json(p.x, p.y);
}

void serialize_kind_field(nlohmann::json& object, std::string_view kind) {
  object["kind"] = std::string(kind);
}

nlohmann::json process_target_json(const ProcessTarget& process) {
  return nlohmann::json{{"instance", process.instance}, {"pid", process.pid}};
}

void serialize_process_field(nlohmann::json& object, const ProcessTarget& process) {
  object["process"] = process_target_json(process);
}

void serialize_limits_field(nlohmann::json& object, const LimitHits& l) {
  object["limits"] = nlohmann::json{{"node_hits", l.node_hits},
                                    {"edge_hits", l.edge_hits},
                                    {"child_hits", l.child_hits},
                                    {"child_label_hits", l.child_label_hits},
                                    {"text_hits", l.text_hits},
                                    {"depth_hits", l.depth_hits},
                                    {"child_count_changes", l.child_count_changes}};
}

nlohmann::json snapshot_node_to_json(const SnapshotNode& node) {
  nlohmann::json o = nlohmann::json::object();
  put_optional(o, "ref_id", node.ref_id);
  o["role"] = node.role;
  put_optional(o, "name", node.name);
  put_optional(o, "value", node.value);
  put_optional(o, "description", node.description);
  if (node.native_id) {
    o["native_id"] = {{"kind", identifier_kind_name(node.native_id->kind)},
                      {"value", node.native_id->value}};
  }
  put_optional(o, "hint", node.hint);
  put_list(o, "states", node.states);
  put_list(o, "available_actions", node.available_actions);
  if (node.bounds) o["bounds"] = serialize_rect_value(node.bounds);
  put_optional(o, "subrole", node.subrole);
  put_optional(o, "role_description", node.role_description);
  put_optional(o, "placeholder", node.placeholder);
  put_list(o, "dom_classes", node.dom_classes);
  if (node.children_count) o["children_count"] = *node.children_count;
  if (node.subtree_truncated) o["subtree_truncated"] = true;
  if (!node.children.empty()) {
    nlohmann::json children = nlohmann::json::array();
    for (const auto& child : node.children) children.push_back(snapshot_node_to_json(child));
    o["children"] = std::move(children);
  }
  return o;
}

nlohmann::json serialize_element_state(const ElementState& state) {
  nlohmann::json o = nlohmann::json::object();
  o["role"] = state.role;
  put_list(o, "states", state.states);
  put_optional(o, "value", state.value);
  if (state.enabled) o["enabled"] = *state.enabled;
  if (state.hidden) o["hidden"] = *state.hidden;
  if (state.offscreen) o["offscreen"] = *state.offscreen;
  return o;
}

nlohmann::json serialize_query_stats(const QueryStats& s) {
  nlohmann::json traversal{{"nodes_visited", s.traversal.nodes_visited},
                           {"peak_handles_owned", s.traversal.peak_handles_owned},
                           {"web_wrapper_nodes", s.traversal.web_wrapper_nodes},
                           {"cycles_skipped", s.traversal.cycles_skipped},
                           {"max_raw_depth", s.traversal.max_raw_depth},
                           {"max_logical_depth", s.traversal.max_logical_depth}};
  serialize_limits_field(traversal, s.traversal.limits);
  return nlohmann::json{
      {"activation",
       {{"attempted", s.activation.attempted},
        {"succeeded", s.activation.succeeded},
        {"ready", s.activation.ready}}},
      {"traversal", std::move(traversal)},
      {"reads",
       {{"observation_attempts", s.reads.observation_attempts},
        {"attribute_batches", s.reads.attribute_batches},
        {"attributes_requested", s.reads.attributes_requested},
        {"child_reads", s.reads.child_reads},
        {"action_reads", s.reads.action_reads},
        {"fallback_reads", s.reads.fallback_reads},
        {"cannot_complete", s.reads.cannot_complete},
        {"native_read_failures", s.reads.native_read_failures},
        {"deadline_exhausted", s.reads.deadline_exhausted}}},
      {"identifiers",
       {{"values_observed", s.identifiers.values_observed},
        {"nodes_with_identifiers", s.identifiers.nodes_with_identifiers},
        {"nodes_with_multiple_identifiers", s.identifiers.nodes_with_multiple_identifiers},
        {"preferred_matches", s.identifiers.preferred_matches},
        {"fallback_matches", s.identifiers.fallback_matches}}},
      {"semantic_reads",
       {{"child_label_reads", s.semantic_reads.child_label_reads},
        {"promotion_reads", s.semantic_reads.promotion_reads},
        {"settable_reads", s.semantic_reads.settable_reads}}},
      {"evaluation",
       {{"query_clause_count", s.evaluation.query_clause_count},
        {"text_clause_count", s.evaluation.text_clause_count},
        {"memo_cells_evaluated", s.evaluation.memo_cells_evaluated},
        {"self_filter_candidates", s.evaluation.self_filter_candidates},
        {"matched_nodes", s.evaluation.matched_nodes}}},
      {"elapsed_us", s.elapsed_us},
  };
}

nlohmann::json serialize_actionability_verdict(const ActionabilityVerdict& verdict) {
  nlohmann::json checks = nlohmann::json::array();
  for (const auto& c : verdict.checks) {
    nlohmann::json o{{"check", c.check}, {"status", check_status_name(c.status)}};
    put_optional(o, "reason", c.reason);
    if (c.occluder) {
      nlohmann::json occ = nlohmann::json::object();
      put_optional(occ, "role", c.occluder->role);
      put_optional(occ, "name", c.occluder->name);
      if (c.occluder->bounds) occ["bounds"] = serialize_rect_value(c.occluder->bounds);
      o["occluder"] = std::move(occ);
    }
    if (c.hit_test) {
      o["hit_test"] = {{"attempted", c.hit_test->attempted},
                       {"unknown", c.hit_test->unknown},
                       {"occluded", c.hit_test->occluded}};
    }
    if (c.stability) {
      o["stability"] = {{"samples", c.stability->samples}, {"span_ms", c.stability->span_ms}};
    }
    checks.push_back(std::move(o));
  }
  nlohmann::json o{{"actionable", verdict.actionable}, {"checks", std::move(checks)}};
  if (verdict.verified_point) {
    serialize_point_field(o, "verified_point", *verdict.verified_point);
  }
  return o;
}

nlohmann::json disposition_json(DispatchDisposition delivery) {
  return nlohmann::json{{"delivery", delivery_name(delivery)},
                        {"retry", retry_name(retry_for(delivery))}};
}

pelto::json::Result<DispatchDisposition> dispatch_disposition_from_value(
    const pelto::json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected(pelto::json::invalid_type(value, "struct DispatchDispositionWire"));
  }
  const pelto::json::Value* delivery = nullptr;
  const pelto::json::Value* retry = nullptr;
  for (const auto& [key, member] : value.members) {
    const pelto::json::Value** slot = key == "delivery" ? &delivery
                                      : key == "retry"  ? &retry
                                                        : nullptr;
    if (!slot) continue;
    if (*slot) return std::unexpected(pelto::json::duplicate_field(key));
    *slot = &member;
  }
  // Each present value is checked before a missing key is reported, as a streaming reader would.
  std::size_t d = 0, r = 0;
  if (delivery) {
    auto got = pelto::json::read_name(*delivery, delivery_names());
    if (!got) return std::unexpected(got.error());
    d = *got;
  }
  if (retry) {
    auto got = pelto::json::read_name(*retry, retry_names());
    if (!got) return std::unexpected(got.error());
    r = *got;
  }
  if (!delivery) return std::unexpected(pelto::json::missing_field("delivery"));
  if (!retry) return std::unexpected(pelto::json::missing_field("retry"));
  const auto result = static_cast<DispatchDisposition>(d);
  if (retry_for(result) != static_cast<RetryDisposition>(r)) {
    return std::unexpected(
        pelto::json::custom_error("delivery and retry dispositions are inconsistent"));
  }
  return result;
}

}  // namespace tendril
