#include "node_runtime/domains/computer_use/commands/act_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "common/clock/clock.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/apps/launcher.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "node_runtime/domains/computer_use/commands/observe.hpp"
#include "node_runtime/domains/computer_use/commands/verify.hpp"
#include "node_runtime/domains/computer_use/input/tasks.hpp"
#include "node_runtime/domains/computer_use/observe/surface_capture.hpp"
#include "node_runtime/domains/computer_use/observe/target.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;

namespace {

auto logger() { return pelto::log::get("computer_use/act"); }

}  // namespace

void merge_semantic_outcome(json& response, const json& outcome) {
  if (!response.is_object() || !outcome.is_object()) return;
  if (auto delivery = outcome.find("delivery");
      delivery != outcome.end() && delivery->is_string()) {
    response["delivery"] = *delivery;
  }
  if (auto surfaces = outcome.find("surfaces");
      surfaces != outcome.end() && surfaces->is_array() && !surfaces->empty()) {
    response["surfaces"] = *surfaces;
  }
  if (outcome.value("delivery", json()) == "delivered_verified" &&
      !response.contains("verification")) {
    response["verification"] = {{"passed", true}, {"kind", "delivery"}};
  }
}

json semantic_response(const std::string& path, const json& outcome) {
  json response = {
      {"success", true}, {"path", "semantic"}, {"elementPath", path}, {"semantic", outcome}};
  if (auto verified = outcome.find("verified");
      outcome.is_object() && verified != outcome.end() && verified->is_boolean()) {
    response["verification"] = {{"passed", *verified},
                                {"kind", "setValue"},
                                {"expected", outcome.value("expectedValue", json())},
                                {"actual", outcome.value("actualValue", json())}};
  }
  merge_semantic_outcome(response, outcome);
  return response;
}

json post_action_screenshot(const EncodedScreenshot& shot) {
  return json{{"base64", pelto::encoding::base64_encode(shot.jpeg)},
              {"width", shot.width},
              {"height", shot.height},
              {"scaleFactor", std::isfinite(shot.scale) ? json(shot.scale) : json()},
              {"format", "jpeg"},
              {"hash", screenshot_hash(shot.jpeg)}};
}

pelto::async::Task<json> capture_after_act(std::shared_ptr<CuDomain> domain, json response,
                                           AfterAct after) {
  if (!after.capture) co_return response;
  // The screen is given a moment to show the action before it is captured.
  auto settle = domain->clock->sleep_for(kCaptureSettle);
  co_await std::move(settle);
  const auto start = pelto::clock::now();
  auto capturing = capture_redacted_screen(domain, after.target, after.quality);
  auto shot = co_await std::move(capturing);
  if (!shot) {
    logger()->warn("[cu] post-act screenshot skipped: {}", shot.error().display());
    if (response.is_object()) response["captureError"] = shot.error().display();
    co_return response;
  }
  logger()->info("[cu] post-act screenshot: settle={}ms capture={}ms", kCaptureSettle.count(),
                 elapsed_ms_since(start));
  json record = post_action_screenshot(*shot);
  // Verification takes the main screen again the same way, with the same request.
  screenshot_records(*domain).remember(
      record.at("hash").get<std::string>(), [after](std::shared_ptr<CuDomain> d) {
        return capture_redacted_screen(std::move(d), after.target, after.quality);
      });
  if (response.is_object()) response["screenshot"] = std::move(record);
  co_return response;
}

pelto::async::Task<NodeResult<ClickDone>> click_at(ScreenPoint pixels, std::string button,
                                                   std::uint64_t count, CuTargets approved) {
  const double factor = main_display_scale_factor();
  const std::uint32_t x = pixels_to_points(pixels.x, factor);
  const std::uint32_t y = pixels_to_points(pixels.y, factor);
  const auto to_i32 = [](std::uint32_t v) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, INT32_MAX));
  };
  const auto start = pelto::clock::now();
  auto clicking = run_cu_task([button, count = std::min<std::uint64_t>(count, 3), x = to_i32(x),
                               y = to_i32(y), approved = std::move(approved)] {
    return gui_click_task(button, count, x, y, approved, approved.at_point);
  });
  auto clicked = co_await std::move(clicking);
  if (!clicked) co_return std::unexpected(clicked.error());
  logger()->info("[cu-timing] synthetic_click input(move+click) took {}ms",
                 elapsed_ms_since(start));
  co_return ClickDone{x, y, *clicked};
}

pelto::async::Task<NodeResult<json>> synthetic_click(std::shared_ptr<CuDomain> domain,
                                                     ScreenPoint pixels, std::string button,
                                                     std::uint64_t count, AfterAct after,
                                                     CuTargets approved) {
  auto clicking = click_at(pixels, button, count, std::move(approved));
  auto clicked = co_await std::move(clicking);
  if (!clicked) co_return std::unexpected(clicked.error());
  json response{{"success", true}, {"x", clicked->x}, {"y", clicked->y}, {"button", button}};
  auto capturing = capture_after_act(std::move(domain), std::move(response), std::move(after));
  co_return co_await std::move(capturing);
}

}  // namespace pelto::node_runtime::computer_use
