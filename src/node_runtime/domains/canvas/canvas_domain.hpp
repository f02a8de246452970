#pragma once
// The canvas command domain: one window labelled "canvas" on an external address that the
// avatars' agents present, hide and navigate. One handler per configured avatar; they all
// share the one window and the owner slot the domain keeps across configurations.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/cell.hpp"
#include "common/async/task.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/avatar_link.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::canvas {

inline constexpr const char* kCanvasLabel = "canvas";
inline constexpr const char* kCanvasPagePath = "/__quillon__/canvas/?platform=desktop";

using Slot = std::shared_ptr<pelto::async::AsyncCell<std::optional<std::string>>>;
inline Slot make_slot() {
  return std::make_shared<pelto::async::AsyncCell<std::optional<std::string>>>();
}

// Removes the handler's listeners when the handler goes.
struct CanvasListeners {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AvatarLink> link;
  std::vector<std::uint64_t> app_ids;
  std::vector<std::uint64_t> link_ids;
  ~CanvasListeners();
};

struct CanvasHandler {
  std::shared_ptr<AppHandle> app;
  std::string avatar_id;
  Slot canvas_owner = make_slot();
  Slot canvas_host_url = make_slot();
  Slot a2ui_host_url = make_slot();
  Slot canvas_content_url = make_slot();
  Slot a2ui_session_key = make_slot();
  // How long the script round trips wait for the page's answer.
  std::chrono::milliseconds eval_timeout{10000};
  std::chrono::milliseconds snapshot_timeout{15000};
  std::shared_ptr<AvatarLink> link;  // may be null
  std::unique_ptr<CanvasListeners> listeners;
};

// The avatar that last presented, navigated or evaluated in the canvas window: one slot for
// the whole runtime, started afresh once every connection stopped.
struct CanvasOwner final : RetainedState {
  Slot slot = make_slot();
};

// Builds an avatar's handler with its listeners, as a configuration does.
struct CanvasSetup {
  std::shared_ptr<AppHandle> app;
  std::string avatar_id;
  Slot canvas_owner;
  std::optional<std::string> canvas_host_url;
  std::optional<std::string> a2ui_host_url;
  std::shared_ptr<AvatarLink> link;
  pelto::async::Executor executor;
};
std::shared_ptr<CanvasHandler> make_canvas_handler(CanvasSetup setup);

// Letters, digits and ".", "_", ":", "-" stay; every other character becomes one "_".
std::string sanitize_a2ui_token(std::string_view value);
// One A2UI action from the canvas page, for this handler's avatar.
pelto::async::Task<void> a2ui_action(std::shared_ptr<CanvasHandler> canvas, std::string payload);
// The front-end command that opens a plain canvas window; the text answer or the error text.
pelto::async::Task<std::expected<std::string, std::string>> test_canvas_window(
    std::shared_ptr<AppHandle> app, std::string url);

// A JSON string literal that no text can end early: quotes, backslashes and control
// characters are escaped, and so are the two line separators JavaScript also ends lines on.
std::string js_string_literal(const std::string& text);

// The script every page of the canvas window gets before its own.
const std::string& bridge_script();

// The address to load for an optional requested one.
pelto::async::Task<std::string> resolve_canvas_url(std::shared_ptr<CanvasHandler> canvas,
                                                   std::optional<std::string> requested);
struct Placement {
  double width = 800;
  double height = 600;
  std::optional<double> x{};
  std::optional<double> y{};
};
// On the main thread: closes the canvas window when one is open; true when one was.
pelto::async::Task<bool> close_open_canvas(std::shared_ptr<AppHandle> app);
// On the main thread: builds the canvas window from `spec` (which may start the browser), centres
// it unless the spec places it, and shows, unminimizes and focuses it.
pelto::async::Task<AppResult<>> show_new_canvas(std::shared_ptr<AppHandle> app, WindowSpec spec);
pelto::async::Task<NodeResult<>> create_canvas_window(std::shared_ptr<CanvasHandler> canvas,
                                                      std::string url, Placement placement);
pelto::async::Task<NodeResult<>> navigate_canvas(std::shared_ptr<CanvasHandler> canvas,
                                                 std::string url);

std::shared_ptr<const DomainFactory> canvas_domain();

}  // namespace pelto::node_runtime::canvas
