#pragma once
// What the live locator is asked: an element described by its role, texts, typed identifier,
// states and what its descendants contain, with its validation, the evidence it needs from the
// platform, and the options and scope of one resolution.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/adapter/tree_limits.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

// Absent or true: the state must be present on the element; false: it must be absent.
struct StateRequirement {
  std::string token;
  std::optional<bool> expected;
};

struct LocatorQuery;
// Frees a sub-query one clause at a time, so that no depth of nesting reaches the stack.
struct ClauseDelete {
  ClauseDelete() = default;
  // So that the boxes std::make_unique makes become sub-queries.
  ClauseDelete(std::default_delete<LocatorQuery>) {}
  void operator()(LocatorQuery* query) const;
};
using ClauseBox = std::unique_ptr<LocatorQuery, ClauseDelete>;

// One clause; has and has_not are clauses of their own, owned by this one.
struct LocatorQuery {
  std::vector<StateRequirement> states;
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> identifier;  // exact, case-sensitive
  std::optional<std::string> value;
  std::optional<std::string> text;  // the element's or any descendant's name, description or value
  ClauseBox has;
  ClauseBox has_not;
  bool exact = false;  // text clauses compare by normalised equality
};

inline constexpr std::array<std::string_view, 17> kLocatorStateTokens = {
    "focused",  "disabled",  "secure",  "expanded",        "checked",       "selected",
    "hidden",   "busy",      "modal",   "required",        "indeterminate", "pressed",
    "readonly", "offscreen", "invalid", "multiselectable", "haspopup"};
inline constexpr std::size_t kMaxLocatorClauses = 64;
inline constexpr std::size_t kMaxLocatorFieldBytes = 4'096;
inline constexpr std::size_t kMaxLocatorQueryBytes = 65'536;

// Which matches a resolution returns, from the matches in document order.
namespace selection {
inline constexpr std::uint32_t kAll = 0;
inline constexpr std::uint32_t kFirstCount = 1;  // the first `index`, all when it is 0
inline constexpr std::uint32_t kFirstTen = 2;
inline constexpr std::uint32_t kCount = 3;  // as kFirstCount
inline constexpr std::uint32_t kNone = 4;
inline constexpr std::uint32_t kFirst = 5;
inline constexpr std::uint32_t kLast = 6;
inline constexpr std::uint32_t kAt = 7;  // the match at position `index`; so is every kind above
}  // namespace selection

// 0: only the evidence the query needs; 1: also re-read and confirm the selected matches;
// 2: every kind of evidence, and refs for the interactive nodes.
enum class EvidenceMode : std::uint8_t { QueryOnly = 0, Hydrate = 1, Interactive = 2 };

struct LocatorOptions {
  std::uint32_t selection = selection::kFirst;
  std::uint32_t index = 0;
  Deadline deadline;
  EvidenceMode evidence_mode = EvidenceMode::QueryOnly;
  std::optional<SurfaceKind> surface;
  std::uint8_t max_raw_depth = kMaxRawDepth;  // 1 to 50
};

// The root of one resolution: kind 0 observes under `surface`, kind 1 under the window surface;
// `entry` is what is observed (a window, an application, or an element of an earlier
// observation), handed to the observation unchanged.
inline constexpr std::uint8_t kScopeSurface = 0;
inline constexpr std::uint8_t kScopeWindow = 1;
struct LocatorScope {
  std::uint8_t kind = kScopeWindow;
  SurfaceKind surface = SurfaceKind::Window;
  ObservationRequest entry;
};

AdapterResult<void> validate_locator_query(const LocatorQuery& query);
AdapterResult<void> validate_max_raw_depth(const LocatorOptions& options);
// Role always; the other switches as the clauses (and their has and has_not) name them.
EvidenceSwitches required_evidence(const LocatorQuery& query);
// Counters summed, peaks and depths the larger, activation flags ORed, clause counts the
// larger; elapsed_us left as it was.
void merge_query_stats(QueryStats& into, const QueryStats& from);

}  // namespace tendril
