#pragma once
// Saved-reference re-identification: the saved process instance checked first, then the
// element token, or the saved path walked again; transient failures retried within the
// deadline.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// The saved element by its element token only, or by the token and then the saved path.
AdapterResult<NativeHandle> resolve_saved(const Platform& p, const RefEntry& entry, Deadline d,
                                          bool token_only);

}  // namespace tendril::macos
