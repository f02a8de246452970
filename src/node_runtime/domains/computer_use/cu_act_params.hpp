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
#include "node_runtime/domains/computer_use/cu_gate.hpp"
#include "node_runtime/domains/computer_use/cu_handler.hpp"
#include "node_runtime/domains/computer_use/gui_shared.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::chrono::milliseconds kCaptureSettle{120};

// coordinates.screen.{x_key, y_key}, both finite numbers not below 0.
std::optional<ScreenPoint> observation_point(const MethodParams& params, std::string_view x_key,
                                             std::string_view y_key);
NodeResult<ScreenPoint> require_scroll_point(std::optional<ScreenPoint> point);
NodeResult<ScreenPoint> require_drag_start(std::optional<ScreenPoint> point);
NodeResult<ScreenPoint> require_drag_end(std::optional<ScreenPoint> point);

// "shift", "control", "option" or "command" for a name in any case and its synonyms.
NodeResult<std::string> parse_modifier_keys(std::string_view name);

// A key name trimmed and lower-cased, its aliases mapped to one name each (cmd and its kin to
// command, alt to option, control to ctrl, esc to escape, page_up to pageup, ...). Every text is
// accepted; a blank one is the empty name.
std::string key_name_table(std::string_view name);
// The texts of a "keys" array as given; "keys[i] must be a string, got v".
NodeResult<std::vector<std::string>> key_texts(const nlohmann::json& keys);
// The names of a "keys" array through key_name_table; "keys[i] must be a string, got v".
NodeResult<std::vector<std::string>> collect_key_names(const nlohmann::json& keys);
// A key act's one name (normalised): not empty and no combination.
NodeResult<void> check_key_name(std::string_view key);
// A hotkey's names (normalised): each one key, none empty.
NodeResult<void> check_hotkey_names(const std::vector<std::string>& keys);
// "up", "down", "left" or "right".
NodeResult<void> check_scroll_direction(std::string_view direction);

// The semantic outcome's delivery and surfaces into the response, and a passed delivery
// verification where the response has none.
void merge_semantic_outcome(nlohmann::json& response, const nlohmann::json& outcome);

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
