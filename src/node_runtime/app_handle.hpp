#pragma once
// What the runtime's services and domains need of the application (windows by label, events
// to the pages, the main thread's queue) and what the pages' commands of the runtime answer.
// The application implements it over its framework (src/app/windows/framework_app_handle.hpp);
// tests use the recording one (tests/support/node_runtime/recording_app_handle.hpp).

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::node_runtime {

template <class T = void>
using AppResult = std::expected<T, std::string>;

struct WindowSpec {
  std::string label;
  std::string url;  // an application page, such as "approval.html"
  std::string title;
  double width = 0;
  double height = 0;
  bool always_on_top = false;
  // A window on an external address (http, https, about:blank) shows a real page with
  // these scripts run before its own; it may emit only the events named in `page_events`
  // (exact names, or prefixes ending in "*"), and is centred unless placed at x and y.
  std::vector<std::string> init_scripts{};
  std::vector<std::string> page_events{};
  std::optional<double> x{};
  std::optional<double> y{};
};

// The page as image bytes.
struct CaptureSpec {
  std::string format = "png";  // "png" or "jpeg"
  std::optional<int> quality{};
  std::optional<double> width{};
};

// What the pages' commands of the runtime answer: the value, or the one text the pages show.
using CommandAnswer = AppResult<nlohmann::ordered_json>;

// Events to every page. The application adapts its own emitter to this; a failure to
// emit is the sink's business and never reaches the caller.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

using ScriptReply = std::function<void(AppResult<nlohmann::ordered_json>)>;
using PageEventHandler =
    std::function<void(const std::string& source_label, const nlohmann::ordered_json& payload)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Window work: create_window and the calls after it up to close_window run on the main
  // thread, where the event loop owns the windows, and may block there (building a window on
  // an external address starts the browser and waits for it). A runtime task hands them over
  // with run_on_main (node_runtime/on_main.hpp awaits the answer), never calls them itself.
  virtual bool has_window(std::string_view label) = 0;
  virtual AppResult<> create_window(const WindowSpec& spec) = 0;
  virtual AppResult<> set_window_size(std::string_view label, double width, double height) = 0;
  virtual AppResult<> center_window(std::string_view label) = 0;
  virtual AppResult<> show_window(std::string_view label) = 0;
  virtual AppResult<> unminimize_window(std::string_view label) = 0;
  virtual AppResult<> focus_window(std::string_view label) = 0;
  virtual AppResult<> hide_window(std::string_view label) = 0;
  // Asks the window to close, as its close button would.
  virtual AppResult<> close_window(std::string_view label) {
    return std::unexpected("cannot close window " + std::string(label));
  }
  // Runs a script in the window's page; `reply` gets its value or the refusal.
  virtual void eval_in_window(std::string_view label, std::string script, ScriptReply reply) {
    (void)script;
    reply(std::unexpected("no page to run a script in window " + std::string(label)));
  }
  // Calls the function `declaration` (a JavaScript function expression) defines with these
  // arguments in the window's page, answering as eval_in_window does.
  virtual void call_in_window(std::string_view label, std::string declaration,
                              std::vector<nlohmann::ordered_json> arguments, ScriptReply reply) {
    (void)declaration, (void)arguments;
    reply(std::unexpected("no page to run a script in window " + std::string(label)));
  }
  // The window's page as Base64 image bytes.
  virtual void capture_window(std::string_view label, CaptureSpec spec,
                              std::function<void(AppResult<std::string>)> reply) {
    (void)spec;
    reply(std::unexpected("cannot capture window " + std::string(label)));
  }
  // Events the pages emit; the id removes the listener again.
  virtual std::uint64_t listen(const std::string& event, PageEventHandler handler) {
    (void)event, (void)handler;
    return 0;
  }
  virtual void unlisten(std::uint64_t id) { (void)id; }

  // To every page and listener.
  virtual AppResult<> emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  // To the pages of the windows with this label.
  virtual AppResult<> emit_to(const std::string& label, const std::string& event,
                              const nlohmann::ordered_json& payload) = 0;
  // Hands the task to the main thread; an error once the event loop takes no more tasks.
  virtual AppResult<> run_on_main(std::function<void()> task) = 0;

  // Lets the pages read this folder and everything below it; the path is used unchanged.
  virtual AppResult<> allow_pages_directory(const std::string& path) {
    return std::unexpected("the pages' file-system scope is not available: " + path);
  }
};

}  // namespace pelto::node_runtime
