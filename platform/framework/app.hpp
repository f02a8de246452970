#pragma once
// The desktop application framework as this machine has it: no window system, so
// everything here is an in-memory model that a page driver plays against. Windows, pages,
// trays and menus only record what the application asks of them; what the application's
// own pages would do is done by whoever drives them (tests, or the line channel of
// page_channel.hpp). A window on an external address gets a real page from the installed
// web engine (web_engine.hpp).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/json.hpp"
#include "platform/framework/assets.hpp"
#include "platform/framework/dialogs.hpp"
#include "platform/framework/fs_scope.hpp"
#include "platform/framework/result.hpp"
#include "platform/framework/web_engine.hpp"

namespace pelto::framework {

using Json = nlohmann::ordered_json;
using Headers = std::map<std::string, std::string>;

class App;
class Window;

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};
// Geometry in the display's own pixels rather than points.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A display as the framework reports it: its rectangle in physical pixels and its pixels
// per point.
struct Monitor {
  std::string name{};
  PhysicalPosition position{};
  PhysicalSize size{};
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct WindowConfig {
  std::string label{};
  std::string url{};  // page address; empty for a window without a page
  std::string title{};
  Size size{800, 600};
  std::optional<Size> min_size{};
  std::optional<Position> position{};
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool center = false;  // centred on the screen when created
  // Scripts that run in the top frame before the page's own, on every document.
  std::vector<std::string> init_scripts{};
  // An application page shown by the web engine (when there is one) rather than played by the
  // page driver; without an engine, or when the engine cannot open it, the driver plays it.
  bool engine_page = false;
  // The events an external page may emit through its IPC object: exact names, or prefixes
  // ending in "*". Everything else it emits is dropped.
  std::vector<std::string> page_events{};
};

struct AppConfig {
  std::string product_name{};
  std::string version{};
  std::string identifier{};
  std::vector<WindowConfig> windows{};  // built with the application
  std::string content_security_policy{};
  // The bundle's resources: a list of paths, or a map of source to destination.
  std::vector<std::string> resources{};
  std::map<std::string, std::string> resource_map{};
  // Where the resources are; empty when it cannot be resolved.
  std::string resource_dir{};
};

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, Opened, Reopen };
  Kind kind = Kind::Ready;
  int exit_code = 0;                // ExitRequested, Exit
  std::vector<std::string> urls{};  // Opened
  bool prevent_exit = false;        // ExitRequested: a handler may keep the loop running
};

struct WindowEvent {
  enum class Kind { CloseRequested, DragEnter, DragDrop, Destroyed, Focused, Moved, Resized };
  Kind kind = Kind::CloseRequested;
  std::vector<std::string> paths{};  // DragEnter, DragDrop
  bool prevent_close = false;        // CloseRequested
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

struct EmittedEvent {
  std::string name{};
  std::optional<std::string> target{};  // a window label, or every page
  Json payload{};
};
using EventSink = std::function<void(const EmittedEvent&)>;
using PageEventListener = std::function<void(const std::string& source_label, const Json& payload)>;

// The body of a page call: a JSON value, or the raw bytes the page sent.
using InvokeBody = std::variant<pelto::json::Value, std::string>;

// Answers one page call exactly once; later answers are ignored. A responder dropped
// unanswered fails the call, so no page waits forever.
class InvokeResponder {
 public:
  using Reply = std::function<void(Result<Json>)>;
  // Takes an answer of raw bytes (an image) rather than JSON.
  using RawReply = std::function<void(std::string bytes)>;
  // Takes an answer that is one JSON string, as the pieces of its text in order, which the
  // caller writes out without joining them first.
  using TextReply = std::function<void(std::vector<std::string> pieces)>;
  InvokeResponder() = default;
  explicit InvokeResponder(Reply reply, RawReply raw = nullptr, TextReply text = nullptr);
  bool resolve(Json value);
  // A caller that cannot take raw bytes gets the call failed instead.
  bool resolve_raw(std::string bytes);
  // Answers the JSON string of the pieces' text; a caller without a text reply gets it joined.
  bool resolve_text(std::vector<std::string> pieces);
  bool reject(std::string error);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command{};
  InvokeBody body{};
  Headers headers{};
  std::string window_label{};
  InvokeResponder responder{};
};

// Returns false for a command it does not know; the framework then fails the call.
using CommandRouter = std::function<bool(App&, Invoke&)>;

struct SchemeRequest {
  std::string uri{};
  std::string method = "GET";
  Headers headers{};
  std::string body{};
  std::string window_label{};
};
struct SchemeResponse {
  int status = 200;
  Headers headers{};
  std::string body{};
};
class SchemeResponder {
 public:
  using Reply = std::function<void(SchemeResponse)>;
  SchemeResponder() = default;
  explicit SchemeResponder(Reply reply);
  bool respond(SchemeResponse response);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
using SchemeHandler = std::function<void(App&, SchemeRequest, SchemeResponder)>;

// The scheme the pages themselves are served from.
inline constexpr std::string_view kAppScheme = "app";

struct Plugin {
  std::string name{};
  Json settings = Json::object();
  // Called before a page navigates; false cancels the navigation.
  std::function<bool(Window&, const std::string& url)> on_navigation;
};

// What the About panel shows.
struct AboutMetadata {
  std::string name{};
  std::string version{};
  std::string icon{};  // PNG bytes
};

struct MenuItem {
  enum class Kind { Normal, Check, Separator, Submenu, Predefined };
  Kind kind = Kind::Normal;
  std::string id{};
  std::string text{};
  bool enabled = true;
  bool checked = false;
  std::string accelerator{};
  std::string predefined{};  // Predefined: "about", "hide", "quit", "copy", ...
  std::vector<MenuItem> children{};
  std::optional<AboutMetadata> about{};  // Predefined "about"
};
struct Menu {
  std::vector<MenuItem> items{};
  // Depth-first search by id.
  const MenuItem* find(std::string_view id) const;
};

struct TrayIcon {
  std::string id{};
  std::string tooltip{};
  std::string title{};
  std::string icon{};  // image bytes
  Menu menu{};
  bool menu_on_left_click = true;
};
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string tray_id{};
  std::string button = "Left";  // "Left", "Right" or "Middle"
  std::string state = "Up";     // Click: "Up" or "Down"
};

// A decoded image: its size and bytes.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string bytes{};
};

// Where the stand-in fails on demand (tests): building a menu item, installing a tray's
// menu or the application menu, building a tray icon, decoding an image.
enum class FailPoint {
  MenuItem,
  TrayMenu,
  AppMenu,
  TrayBuild,
  ImageDecode,
  WindowDestroy,
  CurrentMonitor
};
using MenuEventHandler = std::function<void(App&, const std::string& item_id)>;
using TrayEventHandler = std::function<void(App&, const TrayEvent&)>;

enum class ShortcutState { Pressed, Released };
// A global shortcut as the handler sees it: its modifier set and its key.
struct Shortcut {
  enum Modifier : std::uint8_t { kSuper = 1, kShift = 2, kAlt = 4, kControl = 8 };
  std::uint8_t modifiers = 0;
  std::string key{};          // upper case for letters ("T")
  std::string accelerator{};  // as registered
  bool operator==(const Shortcut& other) const {
    return modifiers == other.modifiers && key == other.key;
  }
};
// "Cmd+Shift+T", "Command+Option+T", "Ctrl+Alt+F5": modifiers in any order, then the key.
Result<Shortcut> parse_shortcut(std::string_view accelerator);
using ShortcutHandler = std::function<void(App&, const Shortcut&, ShortcutState)>;

class Window : public std::enable_shared_from_this<Window> {
 public:
  const std::string& label() const { return label_; }
  App& app() const { return *app_; }

  Result<> show();
  Result<> hide();
  Result<> set_focus();
  Result<> minimize();
  Result<> unminimize();
  Result<> set_position(Position p);
  Result<> set_size(Size s);
  // Geometry in physical pixels, kept beside the logical one the window was made with.
  Result<> set_physical_position(PhysicalPosition p);
  Result<> set_physical_size(PhysicalSize s);
  std::optional<PhysicalPosition> physical_position() const;
  std::optional<PhysicalSize> physical_size() const;
  // The monitor holding the window's top-left corner (the first monitor for a window never
  // placed); nothing when that corner is on no monitor.
  Result<std::optional<Monitor>> current_monitor() const;
  Result<> set_title(std::string title);
  // Asks to close: the window-event handler sees CloseRequested and may prevent it.
  Result<> close();
  // Ends the window at once (Destroyed is still reported).
  Result<> destroy();
  // Files dropped on the window (driver side): reported as DragDrop.
  Result<> drop_files(std::vector<std::string> paths);
  // Another application takes the focus (driver side).
  Result<> blur();

  bool visible() const;
  bool focused() const;
  bool minimized() const;
  bool destroyed() const;
  std::string title() const;
  Size size() const;
  std::optional<Size> min_size() const;
  std::optional<Position> position() const;
  WindowConfig config() const;  // as created, with the current geometry and flags

  // The page: its current URL, navigation through the plugins' hooks, script evaluation
  // answered by the page driver, init scripts and messages from the page.
  std::string url() const;
  bool navigate(const std::string& url);
  void eval(std::string script, std::function<void(Result<Json>)> reply);
  // Calls the function `declaration` defines with these arguments, answering as eval does.
  void call_function(std::string declaration, std::vector<Json> arguments,
                     std::function<void(Result<Json>)> reply);
  // The scripts handed to the page's evaluator, in order.
  std::vector<std::string> evaluated_scripts() const;
  void add_init_script(std::string script);
  std::vector<std::string> init_scripts() const;
  using MessageHandler = std::function<void(const Json& message)>;
  void on_page_message(MessageHandler handler);
  // A message from the page (driver side).
  void deliver_page_message(const Json& message);

  // Emits to this window's page only.
  Result<> emit(std::string name, Json payload);

  // The engine's page of a window on an external address; null for the application's pages.
  std::shared_ptr<WebPage> web_page() const;
  // The page as image bytes (Base64); fails for a window without an engine page.
  void screenshot(ScreenshotOptions options, std::function<void(Result<std::string>)> reply);

  // Per-window event handlers besides the application's one.
  void on_window_event(WindowEventHandler handler);

  // What this window handed its pages by number; emptied when the window goes away.
  ResourceTable& resources() { return resources_; }

  Window(App& app, WindowConfig config);  // created through App::create_window

 private:
  friend class App;
  void dispatch(WindowEvent& event);
  Result<> alive_locked() const;
  Result<> change(const std::function<void()>& apply);
  // The engine page a script goes to (null: the page driver's); false once destroyed, having
  // told `reply` so.
  bool script_page(std::shared_ptr<WebPage>& page,
                   const std::function<void(Result<Json>)>& reply) const;

  App* app_;
  const std::string label_;
  mutable std::mutex mu_;
  WindowConfig config_;
  bool minimized_ = false;
  bool destroyed_ = false;
  std::optional<PhysicalPosition> physical_position_;
  std::optional<PhysicalSize> physical_size_;
  std::string url_;
  std::vector<std::string> init_scripts_;
  std::vector<std::string> evaluated_scripts_;
  MessageHandler message_handler_;
  std::vector<WindowEventHandler> handlers_;
  std::shared_ptr<WebPage> page_;
  ResourceTable resources_;
};

class App {
 public:
  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return config_; }
  AssetStore& assets() { return assets_; }
  // What the pages may read of the file system.
  FsScope& fs_scope() { return fs_scope_; }
  // The native dialogs and their scripted answers.
  Dialogs& dialogs() { return dialogs_; }

  // Builds the application: creates the configured windows, then runs the setup hook once.
  Result<> build(const std::function<Result<>(App&)>& setup);

  // Windows by label.
  Result<std::shared_ptr<Window>> create_window(WindowConfig config);
  // Test hook: building a window with this label fails with `error` until cleared (nullopt).
  void set_window_build_failure(std::string label, std::optional<std::string> error);
  // The displays, the first being the primary one.
  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Monitor> monitors() const;
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // Events to the pages: every page, or the page of one window.
  Result<> emit(std::string name, Json payload);
  Result<> emit_to(std::string label, std::string name, Json payload);
  void add_event_sink(EventSink sink);
  // Events from the pages.
  std::uint64_t listen(std::string name, PageEventListener listener);
  void unlisten(std::uint64_t id);
  // How many listeners wait for events whose names begin with `prefix`.
  std::size_t listeners(std::string_view prefix) const;
  void deliver_page_event(const std::string& source_label, const std::string& name,
                          const Json& payload);

  // Typed managed state, registered once per type; a second registration is dropped.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
    if (inserted) state_order_.emplace_back(typeid(T));
    return inserted;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  std::vector<std::type_index> state_order() const;

  // The main thread's queue. False once the event loop has ended (the work is dropped).
  bool run_on_main(std::function<void()> work);
  bool on_main_thread() const;
  // Runs the event loop on the calling thread until exit; returns the exit code.
  int run(RunEventHandler handler);
  // Asks the loop to end with `code`; false when the loop has already ended.
  bool exit(int code);
  // Hands a run event to the loop (for instance files opened with the application).
  bool post_run_event(RunEvent event);
  void set_window_event_handler(WindowEventHandler handler);
  // Releases tray icons, windows and pages before exit.
  void cleanup_before_exit();

  // URI schemes: named schemes, and the handler of the pages' own scheme.
  void register_uri_scheme(std::string scheme, SchemeHandler handler);
  void set_app_scheme_handler(SchemeHandler handler);
  bool has_uri_scheme(std::string_view scheme) const;
  // A page fetch (driver side). The answer may come later, from any thread.
  void fetch(SchemeRequest request, std::function<void(SchemeResponse)> reply);

  // The command entry.
  void set_command_router(CommandRouter router);
  // A page call (driver side): runs the router; unknown commands fail with
  // "Command <name> not found", and a call from a window that does not exist with
  // "no window with label <label>".
  void invoke(Invoke call);

  // Plugins in registration order.
  void register_plugin(Plugin plugin);
  std::vector<std::string> plugin_names() const;
  std::optional<Plugin> plugin(std::string_view name) const;

  // The application menu, tray icons and their events.
  Result<> set_menu(Menu menu);
  std::optional<Menu> menu() const;
  // Every menu item is made here, so a build can fail at any item.
  Result<MenuItem> menu_item(MenuItem item);
  // PNG bytes to an image (size from the header).
  Result<Image> decode_image(std::string_view bytes);
  Result<> create_tray(TrayIcon icon);
  std::optional<TrayIcon> tray(std::string_view id) const;
  Result<> update_tray(std::string_view id, const std::function<void(TrayIcon&)>& change);
  Result<> set_tray_menu(std::string_view id, Menu menu);
  bool remove_tray(std::string_view id);
  // Removes the icon and hands it over: it is released when the last holder lets it go.
  std::shared_ptr<const TrayIcon> take_tray(std::string_view id);
  // "created <id>#<n>" and "released <id>#<n>" in the order they happened.
  std::vector<std::string> tray_history() const;
  // Test hook: the next `times` requests at `point` fail with `error`; for menu items only
  // those whose id is `match`, when given.
  void fail_next(FailPoint point, std::string error, int times = 1, std::string match = {});
  void set_menu_event_handler(MenuEventHandler handler);
  void set_tray_event_handler(TrayEventHandler handler);
  void click_menu_item(const std::string& id);  // driver side
  void click_tray(const TrayEvent& event);      // driver side

  // Global shortcuts. A refused accelerator fails registration with its reason (tests).
  Result<> register_shortcut(std::string accelerator);
  bool shortcut_registered(std::string_view accelerator) const;
  void set_shortcut_handler(ShortcutHandler handler);
  void refuse_shortcut(std::string accelerator, std::string reason);
  // An injected key press: Pressed then Released, when the accelerator is registered.
  bool press_shortcut(const std::string& accelerator);
  // One injected key event of a registered accelerator.
  bool deliver_shortcut(const std::string& accelerator, ShortcutState state);

  // Script evaluation for the pages (driver side); without one, evaluation fails at once.
  using ScriptEvaluator =
      std::function<void(Window&, std::string script, std::function<void(Result<Json>)> reply)>;
  void set_script_evaluator(ScriptEvaluator evaluator);

  // The engine that serves windows on external addresses; without one they are played by the
  // page driver like the application's own.
  void set_web_engine(std::shared_ptr<WebEngine> engine);
  std::shared_ptr<WebEngine> web_engine() const;

  // Called when a window is created and before it is released (window-state storage).
  void set_window_lifecycle_hooks(
      std::function<void(Window&)> on_create,
      std::function<void(const std::vector<std::shared_ptr<Window>>&)> before_release);

 private:
  friend class Window;
  void dispatch_window_event(Window& window, WindowEvent& event);
  void publish(const EmittedEvent& event);
  void finish_window(const std::string& label);
  void evaluate(Window& window, std::string script, std::function<void(Result<Json>)> reply);
  Result<> attach_page(const std::shared_ptr<Window>& window);

  AppConfig config_;
  AssetStore assets_;
  FsScope fs_scope_;
  Dialogs dialogs_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::vector<Monitor> monitors_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> state_order_;
  std::vector<EventSink> sinks_;
  std::map<std::uint64_t, std::pair<std::string, PageEventListener>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::map<std::string, SchemeHandler, std::less<>> schemes_;
  SchemeHandler app_scheme_;
  CommandRouter router_;
  std::vector<Plugin> plugins_;
  std::optional<std::string> take_failure(FailPoint point, std::string_view subject);
  std::optional<Menu> menu_;
  std::vector<std::shared_ptr<TrayIcon>> trays_;
  int tray_serial_ = 0;
  std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>> tray_history_ =
      std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  struct Failure {
    FailPoint point;
    std::string error;
    int times;
    std::string match;
  };
  std::vector<Failure> failures_;
  MenuEventHandler menu_handler_;
  TrayEventHandler tray_handler_;
  std::map<std::string, Shortcut, std::less<>> shortcuts_;
  std::map<std::string, std::string, std::less<>> window_build_failures_;
  std::map<std::string, std::string, std::less<>> refused_shortcuts_;
  ShortcutHandler shortcut_handler_;
  WindowEventHandler window_handler_;
  ScriptEvaluator evaluator_;
  std::shared_ptr<WebEngine> engine_;
  RunEventHandler run_handler_;
  std::function<void(Window&)> on_window_created_;
  std::function<void(const std::vector<std::shared_ptr<Window>>&)> before_release_;

  // The loop.
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  bool loop_ended_ = false;
  std::thread::id main_thread_;
};

}  // namespace pelto::framework
