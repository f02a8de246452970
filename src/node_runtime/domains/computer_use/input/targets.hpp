#pragma once
// The applications an action may reach, as the gate resolved them and the user approved them,
// which every input task checks what it is about to touch against.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelto::node_runtime::computer_use {

// The applications whose windows lie under the point and the end, by name, for the description.
struct PointOwners {
  std::optional<std::string> point;
  std::optional<std::string> end;
};

// One application an action can reach.
struct CuTarget {
  std::int32_t pid = 0;
  std::string name;
  std::optional<std::string> bundle_id;
  bool operator==(const CuTarget&) const = default;
};

// The applications an action can reach; `complete` is false when some part of what it reaches
// (a reference, a process, the window under a point) could not be resolved. Input at the point
// (and a drag's end) must reach the application found there, which the user is shown by name.
struct CuTargets {
  CuTargets(std::vector<CuTarget> apps_in = {}, bool complete_in = true)
      : apps(std::move(apps_in)), complete(complete_in) {}
  std::vector<CuTarget> apps;
  bool complete = true;
  std::optional<std::int32_t> at_point;
  std::optional<std::int32_t> at_end;
  PointOwners owners;
};

}  // namespace pelto::node_runtime::computer_use
