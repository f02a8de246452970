#pragma once
// The one pending screen-region selection of the whole application, the page commands that
// read and end it, and the `pelto-snapshot` images its overlay pages load.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screenshot/image_commands.hpp"
#include "platform/desktop/system/image_codec.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app::screenshot {

struct MonitorCapture {
  desktop::RgbaImage pixels;
  double scale_factor = 1.0;
  double logical_origin_x = 0, logical_origin_y = 0, logical_width = 0, logical_height = 0;
  std::mutex png_lock;
  std::optional<std::string> png;
  std::uint32_t physical_width = 0, physical_height = 0;
};

// Receives the selected region's PNG, or nothing for "cancelled"; called at most once.
using CompletionSender = std::function<void(std::optional<std::string>)>;

struct PendingSelection {
  std::optional<CompletionSender> sender;
  std::string request_id;
  std::vector<std::shared_ptr<MonitorCapture>> monitors;
  std::uint32_t active_index = 0;
  bool overlay_ready = false;
};

struct SelectionState {
  std::mutex lock;
  std::optional<PendingSelection> pending;
};
SelectionState& selection_state();

framework::Result<framework::Json> get_screenshot_selection_payload(SelectionState& state,
                                                                    std::string_view request_id,
                                                                    std::uint64_t monitor_index);
// Marks the selection's overlay ready; answers the overlay label to focus, when it is the
// active one.
framework::Result<std::optional<std::string>> notify_screenshot_overlay_ready(
    SelectionState& state, std::string_view request_id, std::uint64_t monitor_index);
framework::Result<CompletionSender> complete_screenshot_selection(SelectionState& state,
                                                                  std::string_view request_id);
framework::Result<> submit_screenshot_selection(SelectionState& state,
                                                const framework::Headers& headers,
                                                const framework::InvokeBody& body);
framework::Result<> cancel_screenshot_selection(SelectionState& state, std::string_view request_id);

std::string overlay_label(std::uint32_t index);

// The request id and monitor index of a snapshot URI, or nothing when it is malformed.
struct SnapshotAddress {
  std::string request_id;
  std::uint32_t monitor_index = 0;
};
std::optional<SnapshotAddress> parse_snapshot_uri(std::string_view uri);

framework::SchemeResponse plain_text_http_response(int status, std::string text);
framework::SchemeResponse serve_snapshot(SelectionState& state, const SnapshotAddress& address);
void snapshot_scheme_handler(framework::App& app, framework::SchemeRequest request,
                             framework::SchemeResponder responder);

}  // namespace pelto::app::screenshot
