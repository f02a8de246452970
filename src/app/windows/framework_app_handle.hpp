#pragma once
// The AppHandle the application lends the node runtime, over its framework application.

#include <memory>

#include "node_runtime/app_handle.hpp"

namespace pelto::framework {
class App;
}

namespace pelto::app {

// Holds the application weakly: requests after it is gone fail instead of keeping it alive.
class FrameworkAppHandle final : public node_runtime::AppHandle {
 public:
  explicit FrameworkAppHandle(std::weak_ptr<framework::App> app) : app_(std::move(app)) {}

  bool has_window(std::string_view label) override;
  node_runtime::AppResult<> create_window(const node_runtime::WindowSpec& spec) override;
  node_runtime::AppResult<> set_window_size(std::string_view label, double width,
                                            double height) override;
  node_runtime::AppResult<> center_window(std::string_view label) override;
  node_runtime::AppResult<> show_window(std::string_view label) override;
  node_runtime::AppResult<> unminimize_window(std::string_view label) override;
  node_runtime::AppResult<> focus_window(std::string_view label) override;
  node_runtime::AppResult<> hide_window(std::string_view label) override;
  node_runtime::AppResult<> close_window(std::string_view label) override;
  void eval_in_window(std::string_view label, std::string script,
                      node_runtime::ScriptReply reply) override;
  void call_in_window(std::string_view label, std::string declaration,
                      std::vector<nlohmann::ordered_json> arguments,
                      node_runtime::ScriptReply reply) override;
  void capture_window(std::string_view label, node_runtime::CaptureSpec spec,
                      std::function<void(node_runtime::AppResult<std::string>)> reply) override;
  std::uint64_t listen(const std::string& event, node_runtime::PageEventHandler handler) override;
  void unlisten(std::uint64_t id) override;
  node_runtime::AppResult<> emit(const std::string& event,
                                 const nlohmann::ordered_json& payload) override;
  node_runtime::AppResult<> emit_to(const std::string& label, const std::string& event,
                                    const nlohmann::ordered_json& payload) override;
  node_runtime::AppResult<> run_on_main(std::function<void()> task) override;
  node_runtime::AppResult<> allow_pages_directory(const std::string& path) override;

 private:
  std::weak_ptr<framework::App> app_;
};

}  // namespace pelto::app
