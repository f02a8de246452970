#pragma once
// The AppHandle the application hands to approvals and notifications, over its
// framework application.

#include <memory>

#include "node_runtime/approvals/app_handle.hpp"

namespace pelto::framework {
class App;
}

namespace pelto::node_runtime::approvals {

// Holds the application weakly: requests after it is gone fail instead of keeping it alive.
class FrameworkAppHandle final : public AppHandle {
 public:
  explicit FrameworkAppHandle(std::weak_ptr<framework::App> app) : app_(std::move(app)) {}

  bool has_window(std::string_view label) override;
  AppResult<> create_window(const WindowSpec& spec) override;
  AppResult<> set_window_size(std::string_view label, double width, double height) override;
  AppResult<> center_window(std::string_view label) override;
  AppResult<> show_window(std::string_view label) override;
  AppResult<> unminimize_window(std::string_view label) override;
  AppResult<> focus_window(std::string_view label) override;
  AppResult<> hide_window(std::string_view label) override;
  AppResult<> emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  AppResult<> emit_to(const std::string& label, const std::string& event,
                      const nlohmann::ordered_json& payload) override;
  AppResult<> run_on_main(std::function<void()> task) override;

 private:
  std::weak_ptr<framework::App> app_;
};

}  // namespace pelto::node_runtime::approvals
