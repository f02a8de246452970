#pragma once
// The element an action is about to land on, read live once more: what it is now (role,
// states, flags, bounds, actions, whether it lies in an open native menu), refused when its
// role or identity changed since the snapshot.

#include <optional>
#include <string>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/model/native_handle.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

// What one evaluation reads: the attempt's deadline, the saved entry, the resolved element
// (live routes and hit tests need it) and the adapter. Borrowed for the call.
struct ActionabilityTarget {
  Deadline deadline;
  const RefEntry& entry;
  std::optional<NativeHandle> element;
  const PlatformAdapter& adapter;
};

struct LiveEvidence {
  std::optional<Rect> bounds;
  std::string role;
  std::vector<std::string> states;
  std::optional<bool> enabled;
  std::optional<bool> hidden;
  std::optional<bool> offscreen;
  std::vector<std::string> available_actions;
  bool in_native_menu = false;
  // The states are complete enough to stand in for a hidden or offscreen flag not known.
  bool canonical_states = false;
};

bool has_name(const std::vector<std::string>& names, std::string_view name);

// The live evidence, or STALE_REF when the element changed its role or identity, APP_UNRESPONSIVE
// when the evidence cannot decide its identity, ACTION_NOT_SUPPORTED when the platform cannot
// read it live.
AdapterResult<LiveEvidence> confirm_live_element(const ActionabilityTarget& target);

}  // namespace tendril
