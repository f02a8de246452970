#pragma once
// Group shapes: every member of a group (and of its nested groups) becomes a
// visual of its own, placed in the group's anchor cell through the chain of
// group transforms and numbered after the top-level group.

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "xlsx_engine/model/visual_records.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/visuals/shapes.hpp"

namespace xlsx_engine {

inline constexpr std::size_t kGroupDepthLimit = 32;

// A group's frame in EMU from the top-left corner of its anchor position.
struct GroupFrame {
  double x = 0.0;
  double y = 0.0;
  double cx = 0.0;
  double cy = 0.0;
};

struct GroupContext {
  DrawingAnchor anchor;  // of the top-level group
  std::string id_prefix;
  std::uint64_t* counter = nullptr;  // shared by the whole tree
  std::string sheet_id;
  std::string drawing_path;
  const DrawingTheme* theme = nullptr;
  const RelationshipMap* relationships = nullptr;
};

pugi::xml_node find_group_xfrm(const pugi::xml_node& group);

// Appends the members in document order, depth first; fails only with the
// resolver's error for a member target it refuses.
EngineResult<void> read_group_transform(const pugi::xml_node& group, const GroupFrame& frame,
                                        const GroupContext& context, std::vector<Visual>& out,
                                        std::size_t depth = 0);

// The nearest signed 64-bit integer, halves away from zero.
std::int64_t nearest_i64(double value);

}  // namespace xlsx_engine
