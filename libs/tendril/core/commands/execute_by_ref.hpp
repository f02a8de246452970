#pragma once
// The command that acts on an element an earlier snapshot saved, named by its qualified
// reference: the post-action wait checked first, the reference loaded, the act-on-reference loop,
// the report as JSON with the lease's final hold time, the lease released before the optional
// wait, and the action's artifacts. After a delivery that may or may not have landed, the
// target is looked at once more and what was seen travels with the error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

// The reference text ("@<snapshot id>:e<N>") and the action's timeout.
struct RefTarget {
  std::optional<std::uint64_t> timeout_ms;
  std::string ref;
};

// The request's timeout is replaced by the target's.
AdapterResult<nlohmann::json> execute_by_ref(const PlatformAdapter& adapter, RefTarget target,
                                             RefActionRequest request,
                                             const CommandContext& context);

// Every "auto_wait" object within `value` (at any depth) gets "lease_hold_ms".
void annotate_lease_hold(nlohmann::json& value, std::uint64_t hold_ms);

}  // namespace tendril
