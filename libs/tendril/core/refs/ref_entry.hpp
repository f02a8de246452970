#pragma once
// The evidence kept for one reference of a snapshot.

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"

namespace tendril {

// Native child positions from the start element down to the element.
using RefPath = boost::container::small_vector<std::uint64_t, 8>;

struct RefEntry {
  // Process proof.
  std::uint32_t pid = 0;
  std::optional<std::string> process_instance;
  // Identity.
  std::optional<std::string> retained_object;
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<ElementIdentifier> native_id;
  bool unique_at_capture = false;
  // Geometry.
  std::optional<Rect> bounds;
  std::optional<std::uint64_t> bounds_hash;
  std::optional<BoundsSpace> bounds_space;
  // Evidence.
  std::vector<std::string> states;
  std::vector<std::string> available_actions;
  // Source.
  std::optional<std::string> source_app;
  std::optional<std::string> source_window_id;
  std::optional<std::string> source_window_title;
  std::optional<std::uint64_t> source_window_bounds_hash;
  SurfaceKind source_surface = SurfaceKind::Window;
  bool renderer_accessibility_forced = false;
  // Location.
  std::optional<std::string> root_ref;
  bool path_is_absolute = false;
  RefPath path;
};

}  // namespace tendril
