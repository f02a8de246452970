#pragma once
// The library's public commands, each taking the platform adapter, its request and the
// command context (by default: no session, no agent-cursor presentation, no tracing). Every
// command runs on the caller's thread and returns when its result is complete.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "tendril/core/commands/execute_by_ref.hpp"
#include "tendril/core/commands/press_key_combo.hpp"
#include "tendril/core/commands/resolve_locator.hpp"
#include "tendril/core/commands/selector_wait.hpp"
#include "tendril/core/commands/take_snapshot.hpp"

namespace tendril {

inline constexpr std::uint64_t kDefaultCommandTimeoutMs = 5'000;

struct SnapshotRequest {
  SnapshotOptions options;
  SnapshotTarget target;
  std::uint64_t timeout_ms = kDefaultCommandTimeoutMs;
};

struct ActByRefRequest {
  RefTarget target;
  RefActionRequest action;
};

struct KeyComboRequest {
  std::string combo;
};

struct LocatorRequest {
  const LocatorQuery& query;
  SnapshotTarget target;
  LocatorOptions options = {};
  std::uint64_t timeout_ms = kDefaultCommandTimeoutMs;
};

inline AdapterResult<SnapshotResult> take_snapshot(const PlatformAdapter& adapter,
                                                   const SnapshotRequest& request,
                                                   const CommandContext& context = {}) {
  return take_snapshot(adapter, request.options, request.target, context, request.timeout_ms);
}

inline AdapterResult<nlohmann::json> execute_by_ref(const PlatformAdapter& adapter,
                                                    ActByRefRequest request,
                                                    const CommandContext& context = {}) {
  return execute_by_ref(adapter, std::move(request.target), std::move(request.action), context);
}

inline AdapterResult<nlohmann::json> press_key_combo(const PlatformAdapter& adapter,
                                                     const KeyComboRequest& request,
                                                     const CommandContext& context = {}) {
  return press_key_combo(adapter, request.combo, context);
}

// Watches the application and window the request names (the focused application when it
// names neither).
inline AdapterResult<nlohmann::json> wait_for_selector(const PlatformAdapter& adapter,
                                                       const SelectorWaitRequest& request,
                                                       const CommandContext& context = {}) {
  return wait_for_selector(request, nullptr, adapter, context);
}

// The locator reads the live tree only; it records nothing, so the context is not read.
inline AdapterResult<LocatorEvaluation> resolve_locator(const PlatformAdapter& adapter,
                                                        const LocatorRequest& request,
                                                        const CommandContext& = {}) {
  return resolve_locator_command(adapter, request.query, request.target, request.options,
                                 request.timeout_ms);
}

}  // namespace tendril
