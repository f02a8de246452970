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
#include "node_runtime/domains/computer_use/cu_handler.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kFindNeedsTerms =
    "find requires query, role, value, or elementId";
inline constexpr std::size_t kMaxFindResults = 50;

struct FindParams {
  std::optional<std::string> element_key, query, role, value;
  std::optional<std::int32_t> pid;
  std::size_t max_results = 10;
};
// Texts trimmed, a blank one absent; `elementPath` read only without an `elementId` key, and
// `title` only without a `query` key; the pid from the top-level `pid`, else `appPid`.
FindParams read_find_params(const nlohmann::json& params);

pelto::async::Task<NodeResult<nlohmann::json>> cu_find(std::shared_ptr<CuDomain> domain,
                                                       nlohmann::json params);

}  // namespace pelto::node_runtime::computer_use
