#pragma once
// The simulated desktop's own records, shared by its source files: an element of the graph and
// a running application. They stand beneath the desktop, which holds them by name alone
// (simulated_desktop.hpp names them SimulatedDesktop::Element and so on).

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/faces/accessibility.hpp"
#include "platform/desktop/faces/workspace.hpp"
#include "platform/desktop/scene/scene.hpp"

namespace pelto::desktop {

namespace simulation {

struct Element {
  struct Behaviour {
    std::string action;
    std::string target;  // element key
    std::string attribute;
    AxValue value;
    // Added to the attribute's number instead of setting `value` (a control that steps).
    std::optional<double> add;
    // Moved by this much instead (a point that content scrolling carries along).
    std::optional<AxPoint> shift;
    std::int64_t delay_ms = 0;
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
  // Attributes that name another element, by its id.
  std::map<std::string, std::uint64_t, std::less<>> links;
  std::vector<std::uint8_t> token;
  std::optional<std::uint32_t> window_number;
  // What the accessibility bridge answers for the window when it is not its window number.
  std::optional<std::uint32_t> bridge_number;
  // How a window takes a written position or size: rounded to a grid, held to a minimum size.
  double grid = 0;
  std::optional<AxSize> min_size;
  // How it is drawn: a window's fill and content image, an element's text size and whether a
  // secure value shows in clear.
  std::uint32_t color = 0x808080;
  std::string image;
  double font_size = kDefaultFontPoints;
  bool clear_text = false;
  // A text laid out in lines of equal cells, from which AXBoundsForRange and AXStringForRange
  // answer over the value: the first cell's corner, each cell's width and each line's height.
  // The newline ending a line takes the cell after its last character; an empty range is a
  // rectangle of width 0 where the next character goes, unless the layout answers none for it.
  struct TextLayout {
    AxPoint origin;
    double advance = 7;
    double line_height = 16;
    bool empty_ranges = true;
  };
  std::optional<TextLayout> text_layout;
  // The system-wide element's answer at a point stops here, as at a view another process
  // draws; the element's own application looks further in.
  bool opaque_to_system_wide = false;
  // Listed among its parent's children only while the pointer lies in the parent's frame (a
  // notification's close button).
  bool shown_on_hover = false;
  // The elements (by key) an action it performs takes away, itself included when it names
  // itself: a dismissed notification.
  std::vector<std::string> dismisses;
  bool application = false;
  bool alive = true;
  float timeout_s = 0;
  std::int64_t armed_at_ns = 0;
};

struct Application {
  pid_t pid = 0;
  std::string name;
  std::optional<std::string> bundle_id;
  // What the workspace reports of it; `serial` tells entries apart (some share a pid).
  std::uint64_t serial = 0;
  std::string class_name{kRunningApplicationClass};
  std::optional<std::string> localized_name;
  std::optional<std::string> executable_url;
  std::string executable;  // the program its child runs as; sleep when empty
  std::string bundle_path;
  ActivationPolicy policy = kActivationPolicyRegular;
  std::optional<double> launch_date;
  bool launch_date_from_process = true;  // the child's start, once it runs
  bool finished_launching = true;
  bool refuses_terminate = false;
  bool ignores_sigterm = false;  // its process ignores SIGTERM, so a plain terminate leaves it
  bool has_process = true;
  std::uint64_t element = 0;
  std::vector<std::uint64_t> windows;  // element ids, front to back
  std::vector<std::int32_t> layers;
  std::vector<std::uint64_t> menus;  // open menus, listed among the application's children
  std::uint64_t menu_bar = 0;
  std::uint64_t extras_menu_bar = 0;
  // The element "AXFocusedWindow" answers (0: none) when the scene names one; else its front
  // window.
  std::optional<std::uint64_t> focused_window;
  // The same for "AXMainWindow".
  std::optional<std::uint64_t> main_window;
  // A renderer's windows stay empty until this attribute of the application is true.
  std::string renderer_attribute;
  // A panel opened by clicking the menu bar item of this description (Notification Center by
  // "Clock") lists its windows only while open; Escape at the event tap closes it.
  std::string opens_from;
  bool panel_open = true;
  const std::vector<std::uint64_t>& shown_windows() const {
    static const std::vector<std::uint64_t> kNone;
    return panel_open ? windows : kNone;
  }
  // Writes of its windows' geometry, minimized and main states and of its frontmost state are
  // seen only this long after they were made, as a busy application takes them in: per
  // attribute, or for all of them under "".
  std::map<std::string, std::int64_t, std::less<>> settle_ms;
};

// One scripted answer of a call: an error, a stall on the clock, extra entries in a count, the
// element dying, or look-alike elements in the answer.
struct Step {
  AxError error = kAXErrorSuccess;
  std::int64_t delay_ms = 0;
  int extra_count = 0;
  bool die = false;
  bool applied = false;  // the call takes effect although it answers the error
  bool twin = false;     // elements in the answer come back as look-alikes with their own identity
  std::optional<AxValue> entry;  // added to an array answer
};

// The steps that calls of one kind take in turn, for one element (or any) and attribute (or any).
struct Script {
  std::uint64_t element = 0;  // 0: any element
  std::string call;
  std::string name;  // empty: any
  std::deque<Step> steps;
};

// One scripted answer of a window-server list call.
struct WindowServerStep {
  bool null = false;
  // Keys set (or, for a null value, removed) in the records of window numbers.
  std::map<std::uint32_t, nlohmann::json> edits;
  std::vector<std::uint32_t> duplicates;
  std::vector<nlohmann::json> appended;
  std::string launch;  // a launchable started while the call runs
};

// A window a launched application opens.
struct LaunchWindow {
  std::uint32_t number = 0;
  std::string title;
  AxRect bounds;
};

// An application the scene can start, and how its launch reports: "once", "late" (after
// delay_ms on the launching thread's clock), "never" or "twice". What the process does after
// its start comes at times counted from the open on the opening thread's clock: its windows
// appear, it finishes launching, or it exits.
struct Launchable {
  std::string name;
  std::optional<std::string> bundle_id;
  std::string path;        // its bundle
  std::string executable;  // the program its process runs; sleep when empty
  std::string completion = "once";
  std::int64_t delay_ms = 0;
  std::vector<LaunchWindow> windows;
  std::int64_t windows_after_ms = 0;
  std::int64_t finished_after_ms = 0;  // negative: never
  std::optional<std::int64_t> exits_after_ms;
  bool ignores_sigterm = false;
  // The workspace's description of a launch that fails, when it fails.
  std::optional<std::string> error;
  // Added to the process's start for the launch date the workspace reports.
  double launch_date_offset_s = 0;
};

// Something a launched application does once its time has come.
struct LaunchEvent {
  enum class Kind { Windows, Finished, Exit };
  std::int64_t due_ns = 0;
  std::uint64_t serial = 0;
  Kind kind = Kind::Windows;
  std::vector<std::uint64_t> windows;  // element ids, front to back
};

// A framework exception that a named call raises (for the named application only, when one is).
struct Raise {
  std::string call;
  std::string application;  // empty: any
  std::string reason;
  int times = 1;  // -1: every time
};

// The scene's raises, shared with the framework objects the workspace gives out, so that a
// call on one never holds the desktop itself (whose last holder would then end it on a thread
// the desktop must join).
struct Raises {
  std::mutex mu;
  std::vector<Raise> list;
  // Throws the framework exception scripted for the call, if any.
  void raise_if_scripted(std::string_view call, std::string_view application);
};

// How far the pointer reads back from where it was put, and for how long after each pointer
// event (always without a settle time).
struct PointerLag {
  AxPoint offset;
  std::optional<std::int64_t> settle_ms;
};

}  // namespace simulation

// A child that sleeps until the scene ends, as `program` (a copy of sleep) when one is named, in
// the process group `group` (its own when 0); it also dies with this process. With
// `ignore_sigterm` its process ignores SIGTERM, as an application that asks to save first.
pid_t spawn_child(pid_t group, const std::string& program, bool ignore_sigterm = false);

// The start of a process as a launch date (seconds since 1970), from the kernel's record.
std::optional<double> process_start(pid_t pid);

// The element token an element has unless the scene gives it one: the pid, then the id.
inline std::vector<std::uint8_t> default_token(pid_t pid, std::uint64_t id) {
  std::vector<std::uint8_t> token;
  for (int shift = 24; shift >= 0; shift -= 8) token.push_back((pid >> shift) & 0xFF);
  for (int shift = 56; shift >= 0; shift -= 8) token.push_back((id >> shift) & 0xFF);
  return token;
}

// Whether the attribute is there and true.
inline bool flag_of(const std::map<std::string, AxValue, std::less<>>& attributes,
                    std::string_view name) {
  const auto it = attributes.find(name);
  return it != attributes.end() && it->second == AxValue{true};
}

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
