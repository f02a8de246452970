#pragma once
// Renderer readiness: a renderer that builds its tree only on request answers with a shallow
// tree and no web area until its accessibility is switched on.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// After a read of `request`'s target: the activation-required error when the tree just read
// looks like a renderer's before its accessibility was switched on.
AdapterResult<void> check_renderer_ready(const Platform& p, const ObservationRequest& request,
                                         const dt::AxRef& app, Instant until, bool web_area_seen,
                                         bool complete, bool shallow, const QueryStats& stats);

}  // namespace tendril::macos
