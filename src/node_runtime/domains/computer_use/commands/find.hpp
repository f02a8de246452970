#pragma once
// cu_find: an element of an earlier observation by its id or path, or a free-text query with
// an optional role and value, grounded to candidates through the target's tree and the
// grounding providers; failing that, a direct search of the target's windows, and for a
// query the text recognised on a screenshot of the main screen. It never acts.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/commands/domain_state.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kFindNeedsTerms =
    "find requires query, role, value, or elementId";
inline constexpr std::size_t kMaxFindResults = 50;

struct FindRequest {
  std::optional<std::string> element_key, query, role, value;
  std::optional<std::int32_t> pid;
  std::size_t max_results = 10;
  std::string scope = "anonymous";  // the caller's, for the accessibility cache
};
// Texts trimmed, a blank one absent; `elementPath` read only without an `elementId` key, and
// `title` only without a `query` key; the pid from the top-level `pid`, else `appPid`.
NodeResult<FindRequest> read_find_request(const MethodParams& params);
// The search for a text (and a role) that the waits and the verification make, at most three
// results.
FindRequest find_text(std::string_view query, const std::optional<std::string>& role = {});

pelto::async::Task<NodeResult<nlohmann::json>> cu_find(std::shared_ptr<CuDomain> domain,
                                                       FindRequest request);

}  // namespace pelto::node_runtime::computer_use
