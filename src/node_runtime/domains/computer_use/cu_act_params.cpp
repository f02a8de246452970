#include "node_runtime/domains/computer_use/cu_act_params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "common/clock/clock.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/cu_observe.hpp"
#include "node_runtime/domains/computer_use/cu_verify.hpp"
#include "node_runtime/domains/computer_use/macos_input.hpp"
#include "node_runtime/domains/computer_use/pipeline.hpp"
#include "node_runtime/domains/computer_use/surface_capture.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;

namespace {

auto logger() { return pelto::log::get("computer_use/act"); }

bool is_key_name(std::string_view key) {
  return !key.empty() && key.find('+') == std::string_view::npos;
}

NodeResult<ScreenPoint> required(std::optional<ScreenPoint> point, std::string_view text) {
  if (point) return *point;
  return std::unexpected(NodeError::validation_failed(std::string(text)));
}

}  // namespace

std::optional<ScreenPoint> observation_point(const MethodParams& params, std::string_view x_key,
                                             std::string_view y_key) {
  const json* screen = params.member_in("coordinates", "screen");
  if (!screen) return std::nullopt;
  const MethodParams at(*screen);
  const json* x = at.member(x_key);
  const json* y = at.member(y_key);
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  const double xv = x->get<double>(), yv = y->get<double>();
  if (!std::isfinite(xv) || !std::isfinite(yv) || xv < 0 || yv < 0) return std::nullopt;
  // -0 is 0.
  return ScreenPoint{xv + 0.0, yv + 0.0};
}

NodeResult<ScreenPoint> require_scroll_point(std::optional<ScreenPoint> point) {
  return required(point, "scroll requires an element or observation-bound coordinates");
}
NodeResult<ScreenPoint> require_drag_start(std::optional<ScreenPoint> point) {
  return required(point, "drag requires start coordinates");
}
NodeResult<ScreenPoint> require_drag_end(std::optional<ScreenPoint> point) {
  return required(point, "drag requires end coordinates");
}

NodeResult<std::string> parse_modifier_keys(std::string_view name) {
  const std::string lower = pelto::encoding::ascii_lower(name);
  if (lower == "shift") return lower;
  if (lower == "ctrl" || lower == "control") return std::string("control");
  if (lower == "alt" || lower == "option") return std::string("option");
  if (lower == "cmd" || lower == "command" || lower == "meta" || lower == "super") {
    return std::string("command");
  }
  return std::unexpected(NodeError::validation_failed(
      fmt::format("Unknown modifier '{}', expected: shift, ctrl, alt, super/command", name)));
}

std::string key_name_table(std::string_view name) {
  std::string key = pelto::encoding::ascii_lower(pelto::encoding::trim_ascii_space(name));
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"uparrow", "up"},
      {"arrowup", "up"},
      {"arrow_up", "up"},
      {"downarrow", "down"},
      {"arrowdown", "down"},
      {"arrow_down", "down"},
      {"leftarrow", "left"},
      {"arrowleft", "left"},
      {"arrow_left", "left"},
      {"rightarrow", "right"},
      {"arrowright", "right"},
      {"arrow_right", "right"},
      {"pgup", "pageup"},
      {"page_up", "pageup"},
      {"page-up", "pageup"},
      {"pgdn", "pagedown"},
      {"page_down", "pagedown"},
      {"page-down", "pagedown"},
      {"del", "forwarddelete"},
      {"forward-delete", "forwarddelete"},
      {"forward_delete", "forwarddelete"},
      {"back", "backspace"},
      {"delete-back", "backspace"},
      {"cmd", "command"},
      {"win", "command"},
      {"meta", "command"},
      {"super", "command"},
      {"windows", "command"},
      {"opt", "option"},
      {"alt", "option"},
      {"control", "ctrl"},
      {"enter", "return"},
      {"esc", "escape"},
      {"spacebar", "space"},
  };
  for (const auto& [alias, canonical] : kAliases) {
    if (key == alias) return std::string(canonical);
  }
  return key;
}

NodeResult<std::vector<std::string>> key_texts(const json& keys) {
  std::vector<std::string> texts;
  if (!keys.is_array()) return texts;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].is_string()) {
      return std::unexpected(NodeError::validation_failed(
          fmt::format("keys[{}] must be a string, got {}", i, keys[i].dump())));
    }
    texts.push_back(keys[i].get<std::string>());
  }
  return texts;
}

NodeResult<std::vector<std::string>> collect_key_names(const json& keys) {
  auto names = key_texts(keys);
  if (names) {
    for (auto& name : *names) name = key_name_table(name);
  }
  return names;
}

NodeResult<void> check_key_name(std::string_view key) {
  if (is_key_name(key)) return {};
  return std::unexpected(NodeError::validation_failed(
      "key requires one nonempty key name; use hotkey for combinations or type for text"));
}

NodeResult<void> check_hotkey_names(const std::vector<std::string>& keys) {
  if (keys.size() < 2 || keys.size() > 3) {
    return std::unexpected(NodeError::validation_failed("hotkey requires 2-3 keys"));
  }
  if (std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return is_key_name(k); })) {
    return {};
  }
  return std::unexpected(NodeError::validation_failed(
      "Hotkey keys must be separate nonempty names without '+'. For Command-plus, use keys: "
      "[\"cmd\", \"shift\", \"equal\"]"));
}

NodeResult<void> check_scroll_direction(std::string_view direction) {
  for (std::string_view d : {"up", "down", "left", "right"}) {
    if (d == direction) return {};
  }
  return std::unexpected(NodeError::validation_failed(
      fmt::format("Invalid scrollDirection '{}', expected up|down|left|right", direction)));
}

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
  logger()->info(
      "[cu] post-act screenshot: settle={}ms capture={}ms", kCaptureSettle.count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(pelto::clock::now() - start).count());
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
  logger()->info(
      "[cu-timing] synthetic_click input(move+click) took {}ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(pelto::clock::now() - start).count());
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
