#include "app/screenshot/selection_state.hpp"

#include <charconv>

#include "app/screenshot/png_encode.hpp"
#include "common/log/log.hpp"

namespace pelto::app::screenshot {

namespace fw = pelto::framework;

SelectionState& selection_state() {
  static SelectionState state;
  return state;
}

std::string overlay_label(std::uint32_t index) {
  return "screenshot-selection-" + std::to_string(index);
}

namespace {

// The pending selection with this id, or the page command's error.
framework::Result<PendingSelection*> pending_for(SelectionState& state,
                                                 std::string_view request_id) {
  if (!state.pending) return std::unexpected("No pending screenshot selection");
  if (state.pending->request_id != request_id) {
    return std::unexpected("Screenshot selection request not found");
  }
  return &*state.pending;
}

}  // namespace

framework::Result<fw::Json> get_screenshot_selection_payload(SelectionState& state,
                                                             std::string_view request_id,
                                                             std::uint64_t monitor_index) {
  std::lock_guard guard(state.lock);
  auto pending = pending_for(state, request_id);
  if (!pending) return std::unexpected(pending.error());
  const auto& monitors = (*pending)->monitors;
  if (monitor_index >= monitors.size()) {
    return std::unexpected("Monitor " + std::to_string(monitor_index) +
                           " not in pending selection");
  }
  const auto& m = *monitors[static_cast<std::size_t>(monitor_index)];
  fw::Json monitor = fw::Json::object();
  monitor["physicalWidth"] = m.physical_width;
  monitor["physicalHeight"] = m.physical_height;
  monitor["scaleFactor"] = m.scale_factor;
  monitor["logicalOriginX"] = m.logical_origin_x;
  monitor["logicalOriginY"] = m.logical_origin_y;
  monitor["logicalWidth"] = m.logical_width;
  monitor["logicalHeight"] = m.logical_height;
  fw::Json payload = fw::Json::object();
  payload["requestId"] = std::string(request_id);
  payload["monitorIndex"] = monitor_index;
  payload["monitorCount"] = monitors.size();
  payload["snapshotUrl"] =
      "pelto-snapshot://localhost/" + std::string(request_id) + "/" + std::to_string(monitor_index);
  payload["monitor"] = std::move(monitor);
  return payload;
}

framework::Result<std::optional<std::string>> notify_screenshot_overlay_ready(
    SelectionState& state, std::string_view request_id, std::uint64_t monitor_index) {
  std::lock_guard guard(state.lock);
  auto pending = pending_for(state, request_id);
  if (!pending) return std::unexpected(pending.error());
  (*pending)->overlay_ready = true;
  if (monitor_index == (*pending)->active_index) {
    return overlay_label(static_cast<std::uint32_t>(monitor_index));
  }
  return std::optional<std::string>();
}

framework::Result<CompletionSender> complete_screenshot_selection(SelectionState& state,
                                                                  std::string_view request_id) {
  std::lock_guard guard(state.lock);
  if (!state.pending || state.pending->request_id != request_id) {
    return std::unexpected("Screenshot selection request not found");
  }
  auto sender = std::move(state.pending->sender);
  state.pending.reset();
  if (!sender) return std::unexpected("Screenshot selection already completed");
  return std::move(*sender);
}

framework::Result<> submit_screenshot_selection(SelectionState& state, const fw::Headers& headers,
                                                const fw::InvokeBody& body) {
  auto raw = read_raw_image_body(headers, body);
  if (!raw) return std::unexpected(raw.error());
  auto sender = complete_screenshot_selection(state, raw->request_id);
  if (!sender) return std::unexpected(sender.error());
  (*sender)(std::move(raw->bytes));
  return {};
}

framework::Result<> cancel_screenshot_selection(SelectionState& state,
                                                std::string_view request_id) {
  auto sender = complete_screenshot_selection(state, request_id);
  if (!sender) return std::unexpected(sender.error());
  (*sender)(std::nullopt);
  return {};
}

std::optional<SnapshotAddress> parse_snapshot_uri(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto path_start = uri.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> segments;
  for (std::size_t at = path_start; at < uri.size() && segments.size() < 2;) {
    auto next = uri.find('/', at);
    if (next == std::string_view::npos) next = uri.size();
    if (next > at) segments.push_back(uri.substr(at, next - at));
    at = next + 1;
  }
  if (segments.size() < 2) return std::nullopt;
  auto digits = segments[1];
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return SnapshotAddress{std::string(segments[0]), index};
}

fw::SchemeResponse plain_text_http_response(int status, std::string text) {
  return fw::SchemeResponse{
      status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

namespace {

framework::Result<std::string> snapshot_png(SelectionState& state, const SnapshotAddress& address) {
  std::lock_guard guard(state.lock);
  if (!state.pending) return std::unexpected("no pending capture");
  if (state.pending->request_id != address.request_id) {
    return std::unexpected("request id mismatch");
  }
  if (address.monitor_index >= state.pending->monitors.size()) {
    return std::unexpected("unknown monitor " + std::to_string(address.monitor_index));
  }
  auto& monitor = *state.pending->monitors[address.monitor_index];
  {
    std::lock_guard png_guard(monitor.png_lock);
    if (monitor.png) return *monitor.png;
  }
  auto png = encode_png_rgba(monitor.pixels.pixels, monitor.pixels.width, monitor.pixels.height);
  if (!png) return std::unexpected("png encode: " + png.error());
  std::lock_guard png_guard(monitor.png_lock);
  monitor.png = *png;
  return std::move(*png);
}

}  // namespace

fw::SchemeResponse serve_snapshot(SelectionState& state, const SnapshotAddress& address) {
  auto png = snapshot_png(state, address);
  if (!png) {
    pelto::log::get("app::screenshot")
        ->warn("[pelto-snapshot] {} mon {}: {}", address.request_id, address.monitor_index,
               png.error().message);
    return plain_text_http_response(404, png.error().message);
  }
  return fw::SchemeResponse{200,
                            {{"Content-Type", "image/png"},
                             {"Cache-Control", "no-store"},
                             {"Access-Control-Allow-Origin", "*"}},
                            std::move(*png)};
}

void snapshot_scheme_handler(fw::App&, fw::SchemeRequest request, fw::SchemeResponder responder) {
  auto address = parse_snapshot_uri(request.uri);
  if (!address) {
    pelto::log::get("app::screenshot")->warn("[pelto-snapshot] malformed uri: {}", request.uri);
    responder.respond(plain_text_http_response(400, "bad uri"));
    return;
  }
  // The PNG is normally stored at capture time, so serving copies bytes under the lock.
  responder.respond(serve_snapshot(selection_state(), *address));
}

}  // namespace pelto::app::screenshot
