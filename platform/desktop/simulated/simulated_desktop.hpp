#pragma once
// The simulated desktop behind the automation adapter's faces (desktop.hpp): applications
// backed by real child processes (so their pids and start times are real), their windows, an
// accessibility element graph per application, the workspace's framework objects, the input
// device, all read from one small JSON scene. Scripts make single
// calls fail, stall on the clock or change the graph between calls; every accessibility call is
// logged with the time-out armed for it. The children are one process group that ends with the
// desktop.
//
// It is also the display face: display images are rendered from the desktop's state (windows,
// their elements' frames and texts) and refused while the permissions refuse screen capture.
// A window may name its "color" and a content "image" (a PNG, relative to the scene's folder),
// an element its "font_size" and "clear_text" for a secure value shown in clear. A scene in the
// tools' form (scene.hpp: top-level windows with their owners and elements) is read too.
//
//   {"displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "scale": 2}],
//    "applications": [{"name": "Notes", "bundle_id": "com.example.notes",
//      "windows": [{"number": 7, "title": "Untitled", "bounds": [100, 80, 600, 400],
//        "tree": {"role": "AXWindow", "title": "Untitled", "children": [
//          {"key": "ok", "role": "AXButton", "title": "OK", "frame": [120, 300, 80, 24],
//           "actions": ["AXPress"]}]}}],
//      "behaviours": [{"element": "ok", "action": "AXPress",
//                      "set": {"element": "agree", "attribute": "AXValue", "value": 1}}]}],
//    "launchable": [{"name": "Calculator", "completion": "late", "delay_ms": 500}],
//    "frontmost": "Notes",
//    "faults": {"element_tokens": true, "window_numbers": true, "trusted": true,
//               "display_image": "zero_size", "event_sources": [3]},
//    "input": {"keyboard_layout": "de", "pointer_lag": {"offset": [0.5, 0], "settle_ms": 40}},
//    "scripts": [{"element": "ok", "call": "copy", "name": "AXRole",
//                 "steps": [{"error": -25204}, {"delay_ms": 300}]}]}
//
// A perform step "applied" answers its "error" after the action took effect. A script step's
// "entry" puts that value among the elements of an array the call answers (a string among
// elements). The fault "element_tokens" is true, false, "framework" (the private token calls are
// only found in the framework's image) or "create_only" (only the first of the two is found);
// symbols are looked up through the face and counted. The fault "call_delay_us" makes every
// accessibility call to an element take that long on the clock.
//
// The window server's lists are made from the applications' windows (front to back, the
// frontmost application's first); "window_server" scripts what its calls answer instead
// (script_window_server below).
//
// A launchable entry may name its "executable" (a program laid out as a bundle's main
// executable, as the scene application program the build makes), which its process runs; the
// stand-in open starts it too. Its "path" and "executable" are taken from the scene's folder
// when relative, and a bundle folder there that holds Contents/MacOS/<name> runs that program.
// What the launched process then does is counted from the open on the opening thread's clock:
// "windows" ([{"number", "title", "bounds"}]) appear after "windows_after_ms", it finishes
// launching after "finished_after_ms" (negative: never) and exits after "exits_after_ms";
// "ignores_sigterm" makes a plain terminate leave it running, "error" fails the launch with
// that description, and "launch_date_offset_s" moves the launch date the workspace reports.
//
// What the workspace reports of an application can be set too (simulated_workspace.cpp):
// "activation_policy" ("regular", "accessory", "prohibited" or a number; "regular": false is
// accessory), "localized_name" (a text or null, the name by default), "executable" (a copy of
// sleep that the child runs as, which is then its executable URL) or "executable_url" (text or
// null), "path" (the bundle), "launch_date" (seconds since 1970 or null; the process's start by
// default), "finished_launching", "refuses_terminate"; an entry with its own "pid" has no
// process, one with a "class" is another kind of object, and "count" repeats an entry with its
// own pid (pids counting up). Top level: "screens" (number, frame and visible frame in the
// framework's bottom-left coordinates; by default one per display), "threads" ("none",
// "never_finish" or "single_threaded": how the framework's first thread goes), and "raises":
// framework exceptions that named calls raise, [{"call": "localized_name", "application": "Foo",
// "reason": "...", "times": 1}].
//
// An application that "opens_from" a menu bar item (Notification Center from "Clock") lists its
// windows only while it is "open": the stand-in osascript's click of that item opens it and
// brings it to the front, and Escape at the event tap closes it. An element "shown_on_hover" is
// among its parent's children only while the pointer lies in the parent's frame, and an element
// that "dismisses" keys takes those elements away whenever it performs an action.
//
// A window's "bridge_number" is what the accessibility bridge answers for it instead of its
// window number.
//
// An application's "focused_window" names the element (a sheet, say) its "AXFocusedWindow"
// answers, or null for none; by default it is its front window. "main_window" does the same
// for "AXMainWindow".
//
// Windows can be moved, resized, minimized and made main through accessibility, and written
// geometry is what the window server lists: a window's "grid" rounds a written position and
// size to its multiples and "min_size" ([w, h]) holds a size up, "resizable": false makes its
// size read-only and "raise": false leaves it without AXRaise. Writing an application's
// AXFrontmost true brings it to the front. An application's "settle_ms" (a number, or one per
// attribute: {"AXFrontmost": 800}) makes those writes seen only that long after they were made.
//
// An element's "text_layout" ({"origin": [x, y], "advance": 7, "line_height": 16,
// "empty_ranges": true}) lays its value out in lines of equal cells, which AXBoundsForRange and
// AXStringForRange answer from (an attribute "AXBoundsForRange(<location>,<length>)" answers that
// range instead). An element "opaque_to_system_wide" ends the system-wide element's search for
// the element at a point; its application's own search goes on inside it.
//
// An element may name another by key for an attribute ("links": {"AXWindow": "menu-window"}, or
// "AXTitleUIElement", or "AXParent", so a parent chain can loop);
// otherwise an element inside a window answers that window as its AXWindow, and a window is
// its application's AXMain while it is the front one on screen. A behaviour whose action is
// "key:<code>" runs when a key-down of that code reaches the element while it is focused, one
// of "set:<attribute>" right after that attribute of the element was written. A behaviour's
// "set" may "add" a number to the attribute, or "shift" a point by [dx, dy], instead of setting
// a value (content that scrolls), and a "delay_ms" makes
// the change seen only by calls from that time on (a value applied late, or a flicker of
// several).
//
// Input: the events are recorded as posted. What lies under a point is the front element of the
// highest layer there (open menus over the menu bars over windows, the frontmost application's
// windows first); a left mouse-up presses it. A key-down types into the focused text field of
// the process it goes to (the frontmost one at the HID event tap): its Unicode string, else the
// key's character in the layout ("us" without a setting, none for null), with backspace
// deleting and Command-V typing the pasteboard's text. The layout is given only on the
// process's main thread. The pointer reads back off by the lag's offset until settle_ms after
// each pointer event (always, without settle_ms); the event sources listed fail, counting
// from 1.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/faces/desktop.hpp"
#include "platform/desktop/faces/desktop_error.hpp"
#include "platform/desktop/faces/display_services.hpp"
#include "platform/desktop/scene/scene.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "platform/desktop/system/pasteboard.hpp"

namespace pelto::desktop {

// A scripted fault of the display images, one for each way the platform's capture fails.
enum class DisplayFault {
  None,
  NullImage,
  ZeroSize,
  Bits24,
  NoProvider,
  CopyFails,
  NullBytes,
  ShortData
};
// "null_image", "zero_size", "bits_24", "no_provider", "copy_fails", "null_bytes", "short_data".
std::expected<DisplayFault, std::string> display_fault_named(std::string_view name);

// A display's mode as a test breaks it: missing, or of zero width.
enum class ModeFault { None, Missing, ZeroWidth };

// The desktop's own records, which its source files share (simulated_desktop_model.hpp).
namespace simulation {
struct Element;
struct Script;
struct Application;
struct Step;
struct Launchable;
struct LaunchWindow;
struct LaunchEvent;
struct Raise;
struct Raises;
struct PointerLag;
struct WindowServerStep;
}  // namespace simulation

class SimulatedDesktop final : public Desktop,
                               public std::enable_shared_from_this<SimulatedDesktop> {
 public:
  ~SimulatedDesktop() override;
  SimulatedDesktop(const SimulatedDesktop&) = delete;
  SimulatedDesktop& operator=(const SimulatedDesktop&) = delete;

  // Relative image paths are taken from `folder`.
  static std::expected<std::shared_ptr<SimulatedDesktop>, std::string> parse(
      std::string_view json_text, const std::filesystem::path& folder = {});
  static std::expected<std::shared_ptr<SimulatedDesktop>, std::string> load(
      const std::filesystem::path& file);

  // Accessibility.
  bool is_process_trusted() override;
  AxRef create_application(pid_t pid) override;
  AxRef create_system_wide() override;
  AxError set_messaging_timeout(const AxRef& element, float seconds) override;
  AxError copy_attribute_value(const AxRef& element, std::string_view attribute,
                               AxValue& out) override;
  AxError copy_multiple_attribute_values(const AxRef& element, const AxArray& attributes,
                                         std::uint32_t options, AxArray& out) override;
  AxError get_attribute_value_count(const AxRef& element, std::string_view attribute,
                                    std::int64_t& out) override;
  AxError copy_attribute_values(const AxRef& element, std::string_view attribute,
                                std::int64_t index, std::int64_t max_count, AxArray& out) override;
  AxError copy_parameterized_attribute_value(const AxRef& element, std::string_view attribute,
                                             const AxValue& parameter, AxValue& out) override;
  AxError is_attribute_settable(const AxRef& element, std::string_view attribute,
                                bool& out) override;
  AxError set_attribute_value(const AxRef& element, std::string_view attribute,
                              const AxValue& value) override;
  AxError copy_action_names(const AxRef& element, AxArray& out) override;
  AxError perform_action(const AxRef& element, std::string_view action) override;
  AxError get_pid(const AxRef& element, pid_t& out) override;
  AxError copy_element_at_position(const AxRef& application, float x, float y, AxRef& out) override;
  const void* lookup_symbol(std::string_view image, std::string_view symbol) override;
  std::optional<std::vector<std::uint8_t>> remote_token_create(const AxRef& element) override;
  AxRef create_with_remote_token(const std::vector<std::uint8_t>& token) override;
  bool window_number_call_available() override;
  AxError get_window_number(const AxRef& element, std::uint32_t& out) override;

  // Window server.
  std::vector<WindowInfo> window_list() override;
  std::vector<Display> displays() override;
  std::optional<CfArray> copy_window_info(std::uint32_t option, CGWindowID relative_to) override;
  std::optional<CfArray> create_window_description(const std::vector<CGWindowID>& windows) override;

  // Workspace.
  std::optional<std::vector<std::shared_ptr<NsObject>>> running_applications() override;
  std::shared_ptr<NsObject> frontmost_application() override;
  std::shared_ptr<NsRunningApplication> running_application_with_pid(pid_t pid) override;
  std::optional<std::string> url_for_application_with_bundle_identifier(
      std::string_view bundle_identifier) override;
  std::optional<std::string> full_path_for_application(std::string_view name) override;
  void open_application(const std::string& url, const NsOpenConfiguration& configuration,
                        NsOpenCompletion completion) override;
  void deactivate_current_application() override;
  std::vector<NsScreen> screens() override;
  bool is_multithreaded() override;
  std::shared_ptr<NsThread> new_thread(std::function<void()> body) override;
  bool is_main_thread() override;
  void run_loop_once(double seconds) override;

  // Input.
  EventSource create_event_source(EventSourceState state) override;
  std::optional<InputEvent> create_mouse_event(const EventSource& source, InputEvent::Type type,
                                               AxPoint at, std::uint32_t button) override;
  std::optional<InputEvent> create_keyboard_event(const EventSource& source, std::uint16_t key_code,
                                                  bool key_down) override;
  std::optional<InputEvent> create_scroll_wheel_event(const EventSource& source,
                                                      std::int32_t wheel1, std::int32_t wheel2,
                                                      std::int32_t wheel3) override;
  std::optional<AxPoint> pointer_location(const EventSource& source) override;
  void post(const InputEvent& event) override;
  void post_to_pid(pid_t pid, const InputEvent& event) override;
  AxPoint pointer() override;
  double seconds_since_last_input() override;
  double seconds_since_own_input() override;
  bool session_screen_locked() override;
  std::optional<KeyboardLayout> current_keyboard_layout() override;
  std::uint8_t keyboard_type() override;
  KeyTranslation key_translate(const KeyboardLayout& layout, std::uint16_t key_code,
                               std::uint16_t key_action, std::uint32_t modifier_key_state,
                               std::uint32_t keyboard_type, std::uint32_t options,
                               std::uint32_t dead_key_state) override;

  // Displays.
  DisplayId main_display_id() override;
  CgError active_display_list(std::uint32_t max, std::vector<DisplayId>& out) override;
  Rect display_bounds(DisplayId id) override;
  std::size_t display_pixels_wide(DisplayId id) override;
  std::size_t display_pixels_high(DisplayId id) override;
  std::size_t display_mode_pixel_width(DisplayId id) override;
  DisplayImageRef display_create_image(DisplayId id) override;
  CgError active_display_count(std::uint32_t& count) override;
  std::optional<DisplayMode> display_copy_mode(DisplayId id) override;

  // The displays are `displays` from now on (one unplugged, plugged in or swapped).
  void set_displays(std::vector<Display> displays);
  // They become `displays` at the `count`-th count of the active list from now (1: the next),
  // so that a display changes between two reads of the list.
  void change_displays_at_count(int count, std::vector<Display> displays);
  void set_mode_fault(DisplayId id, ModeFault fault);
  // The list and its count fail with `error` (kCGErrorSuccess: they answer again).
  void fail_display_list(CgError error);
  // What the stand-in tools are asked to do instead of their work, published with the state.
  void set_tool_faults(ToolFaults faults);
  // The stand-ins' scripted runs (scene.hpp), published with the state; also the scene's
  // "tool_scripts".
  void set_tool_scripts(ToolScripts scripts);

  // The desktop as the capture renderer and the stand-in tools see it.
  Scene scene();
  // From now on the state is written to `file` (atomically, and only when it changed) after
  // every change: windows, element frames and texts, the frontmost application.
  void publish_to(std::filesystem::path file);
  void set_display_fault(DisplayFault fault);
  // Images, data providers and pixel data not yet released.
  std::int64_t display_objects() const { return display_counter_->load(); }
  // The permissions whose screen-capture answer gates display images (the process's).
  void use_permissions(std::shared_ptr<SimulatedPermissions> permissions);
  // The pasteboard whose text Command-V types (the process's).
  void use_pasteboard(std::shared_ptr<Pasteboard> pasteboard);

  // What the test reads and changes.
  pid_t pid_of(std::string_view application);
  // The frontmost application's pid (a read of the front, as the workspace's are).
  std::optional<pid_t> frontmost_pid();
  // A person's keyboard or mouse input `ago` before now on the process clock, which the HID
  // state counts and the posted events do not.
  void physical_input(std::chrono::nanoseconds ago = {});
  void set_screen_locked(bool locked);
  // Another application (or this process, or none) comes to the front.
  void set_frontmost(std::optional<pid_t> pid);
  // The application's process ends and the workspace lets it go; false when none has the pid.
  bool terminate(pid_t pid);
  struct Activation {
    pid_t pid;
    unsigned options;
    bool operator==(const Activation&) const = default;
  };
  // Activation requests in order, and how often this application gave up the front.
  std::vector<Activation> activations() const;
  int deactivations() const;
  // How often the framework was asked for a thread.
  int threads_made() const;
  // How often an application was opened.
  int opens() const;
  // The process group all of the scene's children run in.
  pid_t process_group() const { return group_; }
  // Kills the process group and collects every child, once; nothing is launched after it. The
  // process leaves by _Exit, past this desktop's destructor, and its children would otherwise
  // stay zombies under an init that collects nothing, where a later lookup still finds them.
  void end_processes();
  // A reference to the element the scene names by key (a null reference when none).
  AxRef element(std::string_view key);
  std::optional<AxValue> attribute(std::string_view key, std::string_view attribute) const;
  void set_attribute(std::string_view key, std::string_view attribute, AxValue value);
  // The element (and its subtree) stops being a valid element.
  void kill_element(std::string_view key);
  // The frontmost application becomes `application` after `reads` more frontmost reads.
  void change_frontmost_after(int reads, std::string_view application);
  std::int64_t retained() const { return counter_->load(); }
  // More scripted calls, in the scene's "scripts" form; throws for a script it cannot read.
  void script_calls(const nlohmann::json& scripts);
  // Scripted answers of the window server's lists, one step per call, as the scene's
  // "window_server" gives them: {"copy": [...], "describe": [...]}, each step one of or several
  // of {"null": true}, {"windows": {"<number>": {"<key>": value or null to drop it}}},
  // {"duplicate": [<number>]}, {"append": [values]} (a string or number is a value that is not
  // a dictionary), {"launch": "<launchable>"} (started during the call), with "times" and
  // "skip" (calls answered as they are first). Throws for a script it cannot read.
  void script_window_server(const nlohmann::json& scripts);
  // How often "copy" (CGWindowListCopyWindowInfo) or "describe" was called.
  int window_server_calls(std::string_view call) const;
  // What the workspace reports as the application's launch date from now on.
  void set_launch_date(std::string_view application, std::optional<double> date);
  // How often a symbol was looked up through the accessibility face.
  int symbol_lookups() const;
  std::vector<AxCallRecord> calls() const;
  std::vector<InputEvent> events() const;
  std::vector<std::string> performed_actions() const;  // "key:action", in order

  using Element = simulation::Element;
  using Script = simulation::Script;

 private:
  SimulatedDesktop();
  using Application = simulation::Application;
  using Step = simulation::Step;
  using Launchable = simulation::Launchable;
  using LaunchWindow = simulation::LaunchWindow;
  using LaunchEvent = simulation::LaunchEvent;
  using Raise = simulation::Raise;
  using Raises = simulation::Raises;
  class RunningApplicationObject;
  class PlainObject;
  class ThreadObject;
  using PointerLag = simulation::PointerLag;
  using WindowServerStep = simulation::WindowServerStep;
  // Reads a scene into a new desktop, section by section (simulated_scene.cpp).
  struct SceneReader;

  Element* find(std::uint64_t id);
  const Element* find(std::uint64_t id) const;
  Element* find_key(std::string_view key);
  AxRef make_ref(std::uint64_t id) const;
  // The scripted step for this call, if any (taken out of the script).
  std::optional<Step> take_step(std::uint64_t element, std::string_view call,
                                std::string_view name);
  // Logs the call, runs its scripted step and answers whether it goes on (0) or the code. A
  // step's error marked "applied" lets the call go on and is put in `answer` instead.
  AxError begin_call(std::unique_lock<std::mutex>& lock, const AxRef& element,
                     std::string_view call, std::string_view name, Element** out,
                     int* extra_count = nullptr, bool* twin = nullptr,
                     std::optional<AxValue>* entry = nullptr, AxError* answer = nullptr);
  // The application element of a process, registered in the graph.
  std::uint64_t add_application_element(pid_t pid, const std::string& name, std::string key);
  // A look-alike of the element under a new identity (made for a "twin" script step).
  std::uint64_t twin_of(std::uint64_t id);
  // An array attribute lists at most its first `wanted` items, so that a range read of a long
  // list costs what the range holds.
  std::optional<AxValue> read_attribute(const Element& e, std::string_view attribute,
                                        std::size_t wanted = SIZE_MAX);
  // The error a "copy" script gives this attribute's next read, also when it is read among
  // others (0 when none is scripted).
  AxError scripted_copy_error(std::uint64_t element, std::string_view attribute);
  AxError perform_locked(Element& e, std::string_view action);
  // The window comes first among its application's windows.
  void raise_locked(const Element& window);
  // Whether the write changes the window or application model rather than a stored value.
  bool is_model_write(const Element& e, std::string_view attribute) const;
  // The write as the model takes it: a position or size shaped by the window's rules, a main
  // window raised, an application brought to the front.
  void apply_write_locked(Element& e, std::string_view attribute, const AxValue& value);
  // The pending changes whose time has come, applied.
  void apply_due_locked(std::int64_t now);
  // AXBoundsForRange or AXStringForRange of an element with a text layout.
  AxError text_for_range(const Element& e, std::string_view attribute, AxRange range,
                         AxValue& out) const;
  // The deepest element under the point; for the system-wide element, the first one there
  // that is opaque to it. `surface` is given the window, menu or menu bar it lies in.
  const Element* hit(AxPoint at, bool system_wide = false, const Element** surface = nullptr) const;
  Scene scene_locked() const;
  void kill_locked(std::string_view key);
  // The window dictionaries of the scene's windows, front to back, with their numbers.
  std::vector<std::pair<std::uint32_t, CfValue>> window_records_locked() const;
  // The records changed by the next scripted step of the call, if any.
  std::optional<CfArray> answer_window_call(std::vector<WindowServerStep>& steps,
                                            std::vector<std::pair<std::uint32_t, CfValue>> records);
  // Empty, or why the script cannot be read.
  std::string add_scripts(const nlohmann::json& scripts);
  std::string add_window_server_script(const nlohmann::json& scripts);
  // The workspace's parts of a scene: an application's fields, and the top level's.
  void read_workspace_fields(Application& app, const nlohmann::json& entry);
  std::string read_workspace_scene(const nlohmann::json& doc, const std::filesystem::path& folder);
  // The application entries the scene's "applications" entry makes (several under "count").
  std::expected<std::vector<Application>, std::string> workspace_entries(const nlohmann::json& a);
  std::shared_ptr<NsObject> object_of(const Application& app);
  std::vector<NsScreen> screens_locked() const;
  const Application* app_by_serial(std::uint64_t serial) const;
  // Throws the framework exception a "raises" entry scripts for the call, if any.
  void raise_if_scripted(std::string_view call, std::string_view application = {});
  // The front, after a pending scripted change of it.
  std::optional<pid_t> frontmost_locked();
  void open_locked(const std::string& url, const NsOpenConfiguration& configuration,
                   NsOpenCompletion completion);
  // The entry's process ends (by `signal`) and the workspace lets it go; one that ignores
  // SIGTERM is only sent it.
  bool end_application(std::uint64_t serial, int signal, bool honour_refusal);
  // Applies what launched applications do once their time on this thread's clock has come.
  void advance_launches();
  // The windows (made now, shown later), finishing and exit of an application just opened.
  void schedule_launch_locked(Application& app, const Launchable& spec);
  // Answers the entries whose process is due to exit (left pending without `with_exits`).
  std::vector<std::uint64_t> apply_due_launches_locked(std::int64_t now_ns, bool with_exits);
  // This process as the framework's current application.
  std::shared_ptr<NsRunningApplication> current_application();
  // The scene's input settings: the keyboard layout, the pointer's lag, failing sources.
  void parse_input(const nlohmann::json& doc);
  // Records the event and applies it; answers whether the model changed.
  bool post_locked(const InputEvent& event, pid_t target);
  // A key-down applied to the focused text field of the process (the frontmost one for the
  // HID event tap); answers whether the model changed.
  bool apply_key_locked(const InputEvent& event, pid_t target);
  // What the pointer-event creation and reading tell from the source.
  std::optional<InputEvent> new_event(const EventSource& source, InputEvent::Type type);
  // The window an element lies in, and whether a window is its application's main one.
  std::optional<AxValue> owning_window(const Element& e) const;
  bool is_main_window(const Element& window) const;
  // Writes the state to the publish file when it changed since the last write, under the
  // file's lock, after taking in what the stand-in open did there.
  void publish();
  // Before the workspace answers: takes in the stand-ins' changes when the file is not the one
  // this desktop wrote last.
  void take_in_tool_changes();
  // Under publish_mu_ and the file's lock: the applications open started or brought forward.
  // True when the file held changes of others.
  bool take_in_opened(const std::filesystem::path& file);
  // Under publish_mu_: the file is gone or is the one this desktop wrote last.
  bool written_last(const std::filesystem::path& file) const;

  mutable std::mutex mu_;
  std::shared_ptr<std::atomic<std::int64_t>> counter_;
  std::map<std::uint64_t, std::unique_ptr<Element>> elements_;
  std::vector<Application> applications_;
  std::vector<Display> displays_;
  std::vector<Script> scripts_;
  std::vector<AxCallRecord> calls_;
  std::vector<InputEvent> events_;
  std::vector<std::string> performed_;
  // Behaviours with a delay, applied by the first call at or after their time; a write that
  // settles late names its element by id instead of a key.
  struct PendingChange {
    std::int64_t due_ns = 0;
    std::string target;
    std::string attribute;
    AxValue value;
    std::uint64_t element = 0;
  };
  std::vector<PendingChange> pending_;
  std::vector<WindowServerStep> copy_steps_, describe_steps_;
  int copy_calls_ = 0, describe_calls_ = 0;
  std::optional<pid_t> frontmost_;
  int frontmost_switch_reads_ = -1;
  std::optional<pid_t> frontmost_switch_to_;
  AxPoint pointer_;
  std::int64_t last_input_ns_ = 0;
  std::optional<std::int64_t> last_posted_ns_;
  bool screen_locked_ = false;
  std::uint64_t next_id_ = 2;  // 1 is the system-wide element
  // Where the private element-token calls are found: "loaded" (among the loaded images),
  // "framework" (only in the framework's image), "create_only" (the first of the two alone) or
  // "none".
  std::string token_calls_ = "loaded";
  int symbol_lookups_ = 0;
  std::int64_t call_delay_ns_ = 0;  // every accessibility call takes this long, as IPC does
  bool tokens_ = true, window_numbers_ = true, trusted_ = true;
  pid_t group_ = 0;
  std::vector<pid_t> children_;
  bool processes_ended_ = false;
  std::vector<Launchable> launchable_;
  std::vector<std::thread> launches_;  // joined before the children end
  std::vector<LaunchEvent> launch_events_;
  int opens_ = 0;
  std::shared_ptr<Raises> raises_;
  std::vector<Activation> activations_;
  int deactivations_ = 0;
  std::uint64_t next_serial_ = 1;
  std::optional<std::vector<NsScreen>> screens_;
  bool reduce_motion_ = false;  // the scene's "reduce_motion"
  bool left_down_ = false;      // the left button, as the posted events left it
  std::string thread_mode_;     // "", "none", "never_finish" or "single_threaded"
  bool multithreaded_ = false;
  int threads_made_ = 0;
  bool application_list_ = true;  // false: the workspace gives no list at all
  DisplayFault display_fault_ = DisplayFault::None;
  int display_change_count_ = 0;  // counts left before display_change_; 0: none pending
  std::vector<Display> display_change_;
  std::map<DisplayId, ModeFault> mode_faults_;
  CgError display_list_error_ = kCGErrorSuccess;
  ToolFaults tool_faults_;
  ToolScripts tool_scripts_;
  std::shared_ptr<std::atomic<std::int64_t>> display_counter_;
  std::shared_ptr<SimulatedPermissions> permissions_;
  std::int64_t pointer_moved_ns_ = 0;
  std::unique_ptr<PointerLag> pointer_lag_;
  std::uint64_t sources_made_ = 0;
  std::vector<std::uint64_t> failing_sources_;  // the ordinals of the creations refused
  std::optional<KeyboardLayout> keyboard_layout_;
  std::shared_ptr<Pasteboard> pasteboard_;
  std::filesystem::path publish_file_;  // changed under both publish_mu_ and mu_
  // Orders the writes and guards what follows; taken before mu_ and the file's lock.
  std::mutex publish_mu_;
  std::string written_;
  // The file as this desktop last wrote it, so a change by a stand-in shows as another file.
  std::optional<std::pair<dev_t, ino_t>> written_file_;
  bool ignore_written_ = false;  // a new publish file's earlier content is not taken in
};

// The process's live desktop: the scene PELTO_DESKTOP_SCENE names (or the default desktop),
// made on first use and published to live_scene_file(). A scene that does not load is kept
// as the answer's error (Unavailable, with the scene's error).
DesktopResult<std::shared_ptr<SimulatedDesktop>> live_desktop();
// The live desktop when this process has made one.
std::shared_ptr<SimulatedDesktop> started_live_desktop();

// While it exists, `desktop` is the process's live desktop (and so its shared workspace), as a
// test's scene stands for this computer.
class ScopedLiveDesktop {
 public:
  explicit ScopedLiveDesktop(std::shared_ptr<SimulatedDesktop> desktop);
  ~ScopedLiveDesktop();
  ScopedLiveDesktop(const ScopedLiveDesktop&) = delete;
  ScopedLiveDesktop& operator=(const ScopedLiveDesktop&) = delete;

 private:
  std::shared_ptr<SimulatedDesktop> previous_;
  bool previous_made_ = false;
  std::string previous_error_;
};

}  // namespace pelto::desktop
