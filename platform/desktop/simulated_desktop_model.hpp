#pragma once
// The simulated desktop's own records, shared by its source files: an element of the graph and
// a running application.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/simulated_desktop.hpp"

namespace pelto::desktop {

struct SimulatedDesktop::Element {
  struct Behaviour {
    std::string action;
    std::string target;  // element key
    std::string attribute;
    AxValue value;
  };
  std::uint64_t id = 0;
  std::string key;
  pid_t pid = 0;
  std::uint64_t parent = 0;
  std::vector<std::uint64_t> children;
  std::map<std::string, AxValue, std::less<>> attributes;
  std::set<std::string, std::less<>> settable;
  std::vector<std::string> actions;
  std::vector<Behaviour> behaviours;
  std::vector<std::uint8_t> token;
  std::optional<std::uint32_t> window_number;
  // How it is drawn: a window's fill and content image, an element's text size and whether a
  // secure value shows in clear.
  std::uint32_t color = 0x808080;
  std::string image;
  double font_size = kDefaultFontPoints;
  bool clear_text = false;
  bool application = false;
  bool alive = true;
  float timeout_s = 0;
  std::int64_t armed_at_ns = 0;
};

struct SimulatedDesktop::Application {
  pid_t pid = 0;
  std::string name;
  std::optional<std::string> bundle_id;
  bool regular = true;
  std::uint64_t element = 0;
  std::vector<std::uint64_t> windows;  // element ids, front to back
  std::vector<std::int32_t> layers;
  std::vector<std::uint64_t> menus;  // open menus, listed among the application's children
  std::uint64_t menu_bar = 0;
  std::uint64_t extras_menu_bar = 0;
  // A renderer's windows stay empty until this attribute of the application is true.
  std::string renderer_attribute;
};

// The element's frame from its position and size, when it has both.
inline std::optional<AxRect> frame_of(
    const std::map<std::string, AxValue, std::less<>>& attributes) {
  auto p = attributes.find("AXPosition");
  auto s = attributes.find("AXSize");
  if (p == attributes.end() || s == attributes.end()) return std::nullopt;
  const auto* pt = std::get_if<AxPoint>(&p->second.v);
  const auto* sz = std::get_if<AxSize>(&s->second.v);
  if (!pt || !sz) return std::nullopt;
  return AxRect{pt->x, pt->y, sz->width, sz->height};
}

}  // namespace pelto::desktop
