#pragma once
// cu_observe: in one call, what an agent needs to ground its next action on the user's
// screen: the target's accessibility elements (through grounding), a screenshot of the main
// screen, a display or a region with its secure fields blanked before it leaves the node, an
// annotated copy and numbered marks, the window list, recognised text when the tree is poor,
// and the frontmost application. Nothing of it is kept after the reply. Also the redacted
// screenshot of the main screen that an action or a verification takes afterwards.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"
#include "node_runtime/domains/computer_use/commands/domain_state.hpp"
#include "node_runtime/domains/computer_use/observe/redaction.hpp"
#include "node_runtime/domains/computer_use/observe/screenshot.hpp"
#include "node_runtime/domains/computer_use/observe/target.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::size_t kMaxMarks = 200;
inline constexpr std::size_t kRichTreeElements = 8;

// The request of an observation with its defaults and clamps.
struct ObservationRequest {
  bool include_screenshot = true, include_ui_tree = true, include_ocr = true,
       include_annotated = true, include_som = false;
  bool ocr_forced = false;      // includeOcr given as true
  std::string screenshot_mode;  // as given, else "always" or "never"
  std::uint32_t max_long_edge = 1'280;
  std::uint64_t max_total_pixels = 1'150'000;
  std::uint8_t quality = 75;
  std::string target = "frontmost";
  std::uint64_t display_index = 0;
  TargetRead read;  // whose tree is read, and how deep
  std::optional<std::uint64_t> delay_ms;
  CaptureSource source;
  // The request's own `app`, `windowId` and `windowTitle` texts, named in the answer's target.
  std::optional<std::string> app, window_id, window_title;
};
NodeResult<ObservationRequest> read_observation_request(const MethodParams& params);

// The CuObservation of the request; `node_id` is the invocation's node.
pelto::async::Task<NodeResult<nlohmann::json>> cu_observe(std::shared_ptr<CuDomain> domain,
                                                          ObservationRequest request,
                                                          std::string node_id);

// The main screen at 1,280 and 1,150,000 at `quality`, its secure fields blanked after a read
// of the target's tree.
pelto::async::Task<NodeResult<EncodedScreenshot>> capture_redacted_screen(
    std::shared_ptr<CuDomain> domain, TargetRead target, std::uint8_t quality);

// The surface `target` captured at these limits, with the secure fields of `nodes` (a tree read
// of it, which outlives the task) and of every window on it blanked: what every screenshot
// leaving the node goes through.
pelto::async::Task<NodeResult<RedactedScreen>> capture_redacted_surface(
    std::shared_ptr<CuDomain> domain, std::string target, std::uint64_t pixel_budget,
    std::uint32_t long_edge, std::uint8_t quality, const std::vector<AxElement>& nodes);

// An element is interactable when it lists actions or its role names a control.
bool is_interactable(const nlohmann::json& element);
// RFC 3339 in UTC with milliseconds ("2027-01-01T21:30:00.123Z").
std::string utc_timestamp(std::chrono::system_clock::time_point t);

}  // namespace pelto::node_runtime::computer_use
