#pragma once
// What the runtime's services and domains need of the application: windows by label,
// events to the pages and the main thread's queue. The application implements it over
// its framework (src/app/framework_app_handle.hpp); tests use the recording one
// (recording_app_handle.hpp).

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual AppResult<> create_window(const WindowSpec& spec) = 0;
  virtual AppResult<> set_window_size(std::string_view label, double width, double height) = 0;
  virtual AppResult<> center_window(std::string_view label) = 0;
  virtual AppResult<> show_window(std::string_view label) = 0;
  virtual AppResult<> unminimize_window(std::string_view label) = 0;
  virtual AppResult<> focus_window(std::string_view label) = 0;
  virtual AppResult<> hide_window(std::string_view label) = 0;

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
