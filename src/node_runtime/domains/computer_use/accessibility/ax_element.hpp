#pragma once
// The computer-use domain's record of an accessibility element, built from the library's
// snapshot nodes, with its JSON form, the depth-first element search, role-name normalisation,
// and the matchers that turn element values into grounding candidates: the locator match with
// its modes and confidences, the accessibility-text and id-suffix candidate wrappers, and the
// parser of "accessibility:<provider>:<reference>" element ids.
//
// A secure element's value never leaves the node: it is not written and no search tests it.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"

namespace pelto::node_runtime::computer_use {

struct AxBounds {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const AxBounds&) const = default;
};

// Every member has its initializer, so a record can be written with only the members it has.
struct AxElement {
  std::string role = {};
  std::optional<std::string> title = std::nullopt, value = std::nullopt, description = std::nullopt;
  AxBounds bounds = {};
  std::optional<AxBounds> scaled_bounds = std::nullopt;  // pixels, whole numbers
  bool is_clickable = false, is_editable = false, is_enabled = true, is_secure = false;
  std::string path = {};  // the library reference, or "n:" and the position path
  // The surface the tree read found the node on; none: its parent's.
  std::optional<tendril::SurfaceKind> surface = std::nullopt;
  std::vector<AxElement> children = {};
};

struct ElementFilter {
  std::optional<std::string> label = std::nullopt, role = std::nullopt, value = std::nullopt;
};

// A search collects at most this many elements.
inline constexpr std::size_t kElementSearchLimit = 20;

// Trimmed, ASCII lower-cased, a leading "ax" dropped (when two characters or more), synonyms
// mapped onto one role name.
std::string normalize_role_name(std::string_view text);

// What a tree read at `scale` multiplies bounds by: within 0.001 of 1 they stay in points.
double bounds_scale(double scale);

// The node and its subtree; `path` is the position path of the node.
AxElement build_ax_element_tree(const tendril::SnapshotNode& node, const std::string& path,
                                double scale);
// Depth first, parent before children, until `out` holds kElementSearchLimit records; the
// records carry no children.
void search_ax_elements(const tendril::SnapshotNode& node, const std::string& path,
                        const ElementFilter& filter, std::vector<AxElement>& out, double scale);

nlohmann::json ax_element_json(const AxElement& element);
// Appends the text that the gateway's writer makes of ax_element_json(element) (compact, keys
// in byte order), written straight from the record: a window's thousands of records need no
// JSON tree on the way.
void append_ax_element_json(std::string& out, const AxElement& element);

// What a caller looks for; texts are compared as given with the element's lower-cased label
// and value and its normalised role.
struct ElementLocator {
  std::optional<std::string> id = std::nullopt, role = std::nullopt, value = std::nullopt,
                             label = std::nullopt;
  bool exact = false;
};

struct LocatorMatch {
  nlohmann::json element;
  std::optional<AxBounds> bounds;
  std::string mode;
  double confidence = 0;
};

std::optional<LocatorMatch> match_element_locator(const ElementLocator& locator,
                                                  const nlohmann::json& element);
// The element's "bounds" {x, y, width, height} as edges, when all four are numbers.
std::optional<AxBounds> candidate_bounds(const nlohmann::json& element);
// {element, confidence (the element's own, whatever its type, else `fallback`), match}.
nlohmann::json match_candidate_json(const nlohmann::json& element, double fallback,
                                    std::string_view match);
// {element, confidence (its own or 0.8), match "accessibility-text"} for each, in order.
nlohmann::json grounding_candidates_json(const std::vector<nlohmann::json>& elements);

// Walks `elements` from `cursor` to the next whose path or id is `target_id` (or whose id
// parses to it), and returns it as {element, confidence (its own or 0.9), match "id-suffix"};
// `cursor` is left past the hit. None once the list is done or `limit` hits are collected.
class CandidateById {
 public:
  CandidateById(const std::vector<nlohmann::json>& elements, std::string target_id,
                std::size_t limit)
      : elements_(elements), target_(std::move(target_id)), limit_(limit) {}
  std::optional<nlohmann::json> next();

 private:
  const std::vector<nlohmann::json>& elements_;
  std::string target_;
  std::size_t limit_;
  std::size_t cursor_ = 0, found_ = 0;
};
std::vector<nlohmann::json> find_candidates_by_id(const std::vector<nlohmann::json>& elements,
                                                  const std::string& target_id, std::size_t limit);

// "accessibility:" + provider + ":" + reference → the reference (which may hold colons).
std::optional<std::string> parse_accessibility_element_id(std::string_view text);

}  // namespace pelto::node_runtime::computer_use
