#pragma once
// What the acting command reads from its request and does around the input tasks: the required
// texts, the target process, points bound to an observation's screen, modifier and key names,
// the synthetic click in capture pixels, the merge of a semantic outcome and the echo of the
// target keys into the response, and the screenshot taken after an action so the caller sees
// its effect without another observation.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/commands/domain_state.hpp"
#include "node_runtime/domains/computer_use/gate/gate.hpp"
#include "node_runtime/domains/computer_use/observe/screenshot.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::chrono::milliseconds kCaptureSettle{120};

// The semantic outcome's delivery and surfaces into the response, and a passed delivery
// verification where the response has none.
void merge_semantic_outcome(nlohmann::json& response, const nlohmann::json& outcome);
// The answer of an act carried out on the element at `path`: the semantic path, the outcome, a
// set value's verification, and what merge_semantic_outcome lifts out of the outcome.
nlohmann::json semantic_response(const std::string& path, const nlohmann::json& outcome);

// {"base64", "width", "height", "scaleFactor", "format", "hash"} of a post-action capture.
nlohmann::json post_action_screenshot(const EncodedScreenshot& shot);

// Unless captureAfterAct was false: 120 ms to settle, then the redacted main screen under
// `screenshot`, or its failure under `captureError` with the response kept.
pelto::async::Task<nlohmann::json> capture_after_act(std::shared_ptr<CuDomain> domain,
                                                     nlohmann::json response, AfterAct after);

struct ClickDone {
  std::uint32_t x = 0, y = 0;  // screen points
  std::int32_t owner = 0;      // the application whose window was clicked
};
// Clicks at a point in capture pixels (converted to screen points, at most 3 clicks) on the
// blocking pool. The point must lie on a window of an approved application, and of the one the
// gate found there when it found one.
pelto::async::Task<NodeResult<ClickDone>> click_at(ScreenPoint pixels, std::string button,
                                                   std::uint64_t count, CuTargets approved);

// The click, then the capture after the act.
pelto::async::Task<NodeResult<nlohmann::json>> synthetic_click(std::shared_ptr<CuDomain> domain,
                                                               ScreenPoint pixels,
                                                               std::string button,
                                                               std::uint64_t count, AfterAct after,
                                                               CuTargets approved);

}  // namespace pelto::node_runtime::computer_use
