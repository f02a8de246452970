#pragma once
// Turning a snapshot-qualified reference ("@<snapshot id>:e<N>") into the saved entry of
// that element, read from the snapshot's reference map under the caller's session, with the
// steps recorded in the session trace.

#include <string_view>

#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

inline constexpr std::uint64_t kRefMapReadLimit = 1'048'576;

AdapterResult<RefEntry> load_ref_entry(std::string_view ref_text, const CommandContext& context);

}  // namespace tendril
