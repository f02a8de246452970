#include "node_runtime/domains/computer_use/gate/action.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"
#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"
#include "node_runtime/domains/computer_use/apps/requests.hpp"
#include "node_runtime/domains/computer_use/gate/policy.hpp"
#include "node_runtime/domains/computer_use/input/keys.hpp"
#include "node_runtime/domains/computer_use/observe/surface_capture.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 13> kActs = {
    "click",     "double_click", "right_click", "select", "toggle", "focus",     "type",
    "set_value", "key",          "hotkey",      "scroll", "drag",   "launch_app"};

NodeResult<void> invalid(std::string text) {
  return std::unexpected(NodeError::validation_failed(std::move(text)));
}

bool is_one_of(std::string_view act, std::initializer_list<std::string_view> acts) {
  return std::find(acts.begin(), acts.end(), act) != acts.end();
}

bool click_family(std::string_view act) {
  return is_one_of(act, {"click", "select", "toggle", "right_click", "double_click"});
}

NodeResult<ScreenPoint> required(std::optional<ScreenPoint> point, std::string_view text) {
  if (point) return *point;
  return std::unexpected(NodeError::validation_failed(std::string(text)));
}

// A member named by its name, or by its object's and its own ("target.pid"); null when absent.
const json* given(const MethodParams& params, std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return params.member(name);
  return params.member_in(name.substr(0, dot), name.substr(dot + 1));
}

// The members of `names` that are present, in order; refused when two of them hold different
// values, since acting and showing could then each read another one.
NodeResult<std::vector<const json*>> agreeing(const MethodParams& params,
                                              std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> present;
  std::vector<const json*> values;
  for (auto name : names) {
    if (const json* v = given(params, name)) {
      present.push_back(name);
      values.push_back(v);
    }
  }
  for (const json* v : values) {
    if (*v == *values.front()) continue;
    std::vector<std::string> quoted;
    for (auto name : present) quoted.push_back(fmt::format("'{}'", name));
    return std::unexpected(NodeError::validation_failed(
        fmt::format("{} disagree; give the value once", fmt::join(quoted, " and "))));
  }
  return values;
}

// Refused when both are present, whatever they hold: they name one value two ways.
NodeResult<void> not_both(bool first, std::string_view first_name, bool second,
                          std::string_view second_name, std::string_view what) {
  if (!first || !second) return {};
  return invalid(
      fmt::format("'{}' and '{}' both give the {}; give it once", first_name, second_name, what));
}

// A pid: a JSON integer from 1 on; anything else counts as absent.
std::optional<std::int32_t> pid_value(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  const auto pid = v->get<std::int64_t>();
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(pid);
}

// `x`/`y` at the top: both finite numbers not below 0, as coordinates.screen's are read.
std::optional<ScreenPoint> top_level_point(const MethodParams& params) {
  const json* x = params.member("x");
  const json* y = params.member("y");
  if (!x || !y) return std::nullopt;
  const json screen = {{"coordinates", {{"screen", {{"x", *x}, {"y", *y}}}}}};
  return observation_point(MethodParams(screen), "x", "y");
}

// coordinates.observation, when given beside coordinates.screen, must say the same.
NodeResult<void> observation_agrees(const MethodParams& params) {
  const json* observation = params.member_in("coordinates", "observation");
  const json* screen = params.member_in("coordinates", "screen");
  if (!observation || !screen) return {};
  // The observation's point, and its end when it has one, must be the screen's.
  const MethodParams seen(*observation), acted(*screen);
  bool same = seen.member("x") && seen.member("y");
  for (std::string_view key : {"x", "y", "endX", "endY"}) {
    const json* a = seen.member(key);
    const json* b = acted.member(key);
    if (a && (!b || *a != *b)) same = false;
  }
  if (same) return {};
  return invalid(
      "'coordinates.observation' and 'coordinates.screen' disagree; acting uses "
      "'coordinates.screen', so give the point once");
}

NodeResult<void> read_target(CuAction& out, const MethodParams& params) {
  auto pids = agreeing(params, {"pid", "appPid", "target.pid"});
  if (!pids) return std::unexpected(pids.error());
  if (!pids->empty()) out.pid = pid_value(pids->front());
  auto bundles = agreeing(params, {"bundleId", "target.bundleId"});
  if (!bundles) return std::unexpected(bundles.error());
  if (!bundles->empty() && bundles->front()->is_string()) {
    out.bundle_id = bundles->front()->get<std::string>();
  }
  out.app = params.text("app");
  out.executable_path = params.text("executablePath");
  return {};
}

NodeResult<void> read_element(CuAction& out, const MethodParams& params) {
  std::vector<std::pair<std::string_view, std::string>> named;
  if (auto path = params.text("elementPath")) named.emplace_back("elementPath", *path);
  if (const json* element = params.member("element")) {
    if (auto path = MethodParams(*element).text("path")) named.emplace_back("element.path", *path);
  }
  if (auto id = params.text("elementId")) {
    if (auto path = parse_accessibility_element_id(*id)) named.emplace_back("elementId", *path);
  }
  for (const auto& [name, path] : named) {
    if (path == named.front().second) continue;
    return invalid(fmt::format("'{}' and '{}' name different elements; give the element once",
                               named.front().first, name));
  }
  if (!named.empty()) out.element_path = named.front().second;
  return {};
}

NodeResult<void> read_points(CuAction& out, const MethodParams& params) {
  const bool top = params.member("x") || params.member("y");
  if (auto both = not_both(top, "x'/'y", params.member("coordinates"), "coordinates", "point");
      !both) {
    return both;
  }
  if (auto agrees = observation_agrees(params); !agrees) return agrees;
  out.point = top ? top_level_point(params) : observation_point(params, "x", "y");
  out.end = observation_point(params, "endX", "endY");
  return {};
}

NodeResult<void> read_act_values(CuAction& out, const MethodParams& params) {
  const std::string_view act = out.act;
  if (act == "type" || act == "set_value") out.text = params.text("text");
  if (act == "key") {
    const json* key = params.member("key");
    const json* text = params.member("text");
    if (auto both = not_both(key, "key", text, "text", "key"); !both) return both;
    out.key = params.text(key ? "key" : "text");
  }
  if (act == "hotkey") {
    if (const json* keys = params.array("keys")) {
      auto names = key_texts(*keys);
      if (!names) return std::unexpected(names.error());
      out.keys = std::move(*names);
    }
  }
  if (act == "scroll") {
    auto direction = agreeing(params, {"direction", "scrollDirection"});
    if (!direction) return std::unexpected(direction.error());
    if (!direction->empty() && direction->front()->is_string()) {
      out.direction = direction->front()->get<std::string>();
    }
    auto amount = agreeing(params, {"amount", "scrollAmount"});
    if (!amount) return std::unexpected(amount.error());
    if (!amount->empty()) {
      const json& a = *amount->front();
      if (a.is_number_unsigned() || (a.is_number_integer() && a.get<std::int64_t>() >= 0)) {
        out.amount = std::min<std::uint64_t>(a.get<std::uint64_t>(), UINT32_MAX);
      }
    }
    out.modifier = params.text("modifier");
  }
  return {};
}

// The description's note of the applications under the points.
std::string owners_note(const PointOwners& owners) {
  if (owners.point && owners.end && *owners.point != *owners.end) {
    return fmt::format(" from \"{}\" to \"{}\"", *owners.point, *owners.end);
  }
  if (const auto& one = owners.point ? owners.point : owners.end) {
    return fmt::format(" in \"{}\"", *one);
  }
  return "";
}

constexpr std::string_view kCutMark = "\xe2\x80\xa6 (";
constexpr std::string_view kCutEnd = " more characters)";

// The text as shown: its first bytes, and how many characters are left out when it was cut.
std::string shown_text(std::string_view text) {
  const std::string_view shown = utf8_prefix(text, kTypedTextShownBytes);
  if (shown.size() == text.size()) return std::string(text);
  return fmt::format("{}{}{}{}", shown, kCutMark, utf8_chars(text.substr(shown.size())), kCutEnd);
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

std::string cu_session_id(const MethodParams& params) {
  return params.trimmed_text("_sessionScope").value_or("default");
}

StepNotes read_step_notes(const MethodParams& params) {
  return {cu_session_id(params), params.text("stableElementId"), params.text("elementPath")};
}

AfterAct read_after_act(const MethodParams& params) {
  AfterAct after;
  const json* capture = params.member("captureAfterAct");
  after.capture = !(capture && capture->is_boolean() && !capture->get<bool>());
  after.quality = screenshot_quality(params);
  // Only the target is taken: the read after an act has the default depth, size and scope.
  after.target.selector = read_target_selector(params);
  after.target.hints = window_hints(params, false);
  return after;
}

NodeResult<CuAction> read_cu_action(std::string_view command, const MethodParams& params) {
  // The record's own members first, then the parts other rooms read (the target after the act,
  // the policy, a launch's request), each once.
  CuAction out;
  out.command = std::string(command);
  out.notes = read_step_notes(params);
  if (command == "launch_app") {
    out.act = "launch_app";
  } else {
    if (auto repeated = params.repeated_member()) {
      return std::unexpected(NodeError::validation_failed(
          fmt::format("act params: {}", pelto::json::duplicate_field(*repeated).message)));
    }
    auto act = params.required_text("act");
    if (!act) return std::unexpected(act.error());
    out.act = std::move(*act);
  }
  if (out.act != "launch_app") {
    for (auto reader : {read_target, read_element, read_points, read_act_values}) {
      if (auto done = reader(out, params); !done) return std::unexpected(done.error());
    }
  }
  if (command != "launch_app") out.after = read_after_act(params);
  out.policy = read_request_policy(params);
  if (out.act == "launch_app") {
    auto launch = read_launch_request(params);
    if (!launch) return std::unexpected(launch.error());
    out.app = launch->app;
    out.bundle_id = launch->bundle_id;
    out.executable_path = launch->executable_path;
    out.launch_identifier = launch_identifier(*launch);
    out.launch = std::move(*launch);
  }
  return out;
}

NodeResult<CuAction> read_act_request(const MethodParams& params) {
  auto action = read_cu_action("act", params);
  if (!action) return action;
  if (auto valid = validate_cu_action(*action); !valid) return std::unexpected(valid.error());
  return action;
}

NodeResult<CuAction> read_launch_app_request(const MethodParams& params) {
  auto action = read_cu_action("launch_app", params);
  if (!action) return action;
  if (auto valid = validate_cu_action(*action); !valid) return std::unexpected(valid.error());
  return action;
}

bool has_semantic_form(const CuAction& action) {
  return action.element_path &&
         is_one_of(action.act, {"click", "select", "toggle", "focus", "type", "set_value"});
}

NodeResult<void> synthetic_refusal(const CuAction& a, bool after_semantic) {
  const std::string_view act = a.act;
  if (std::find(kActs.begin(), kActs.end(), act) == kActs.end() || act == "focus") {
    return invalid(fmt::format("unsupported act '{}'", act));
  }
  if (click_family(act) && !a.point) {
    return invalid("act click requires semantic element or observation-bound coordinates");
  }
  if (act == "type" || act == "set_value") {
    if (!a.text) return invalid("Missing 'text' parameter");
    if (!a.point && after_semantic) {
      return invalid(
          "semantic text action failed and no observation-bound fallback target was provided");
    }
    if (a.text->empty()) return invalid("'text' parameter must not be empty");
  }
  // What the act needs of its own record first, then the keys it names in one reading of them,
  // then a launch's request.
  ActKeys keys;
  if (act == "key") {
    if (!a.key) return invalid("Missing 'text' parameter");
    keys.key = *a.key;
  }
  if (act == "hotkey") {
    if (!a.keys) return invalid("Missing 'keys' array parameter");
    if (a.keys->size() < 2 || a.keys->size() > 3) return invalid("hotkey requires 2-3 keys");
    keys.hotkey = &*a.keys;
  }
  if (act == "scroll") {
    if (auto at = require_scroll_point(a.point); !at) return std::unexpected(at.error());
    keys.direction = a.direction;
    if (a.modifier) keys.modifier = *a.modifier;
  }
  if (act == "drag") {
    if (auto start = require_drag_start(a.point); !start) return std::unexpected(start.error());
    if (auto end = require_drag_end(a.end); !end) return std::unexpected(end.error());
  }
  if (auto named = check_act_keys(keys); !named) return named;
  if (act == "launch_app" && a.launch) {
    if (auto refused = launch_request_error(*a.launch)) return std::unexpected(*refused);
  }
  return {};
}

NodeResult<void> validate_cu_action(const CuAction& a) {
  if (a.text && a.text->size() > kMaxTypedTextBytes) {
    return invalid(fmt::format("'text' is {} bytes; at most {} bytes can be typed", a.text->size(),
                               kMaxTypedTextBytes));
  }
  if (a.launch) {
    if (auto allowed = check_cu_allowed_apps(a.policy, a.launch_identifier); !allowed) {
      return allowed;
    }
  }
  if (has_semantic_form(a)) {
    // The element is tried first; only setting its value needs the text up front.
    if (a.act == "type" || a.act == "set_value") {
      if (!a.text) return invalid("Missing 'text' parameter");
    }
    return {};
  }
  return synthetic_refusal(a, false);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off continuation bytes to the lead byte of the character the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::size_t utf8_chars(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    char32_t cp = 0;
    i += std::max<std::size_t>(1, pelto::encoding::decode_utf8_at(text, i, cp));
  }
  return chars;
}

CutText cut_text_parts(std::string_view described) {
  if (!described.ends_with(kCutEnd)) return {described, std::nullopt};
  const auto mark = described.rfind(kCutMark);
  if (mark == std::string_view::npos) return {described, std::nullopt};
  const std::string_view digits = described.substr(
      mark + kCutMark.size(), described.size() - kCutEnd.size() - mark - kCutMark.size());
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return {described, std::nullopt};
  }
  return {described.substr(0, mark), n};
}

std::string describe_cu_action(const CuAction& a, const PointOwners& owners) {
  const std::string& name = a.act;
  const std::string note = owners_note(owners);
  if (name == "key") return fmt::format("press key \"{}\"", a.key.value_or("?"));
  if (name == "type" || name == "set_value") {
    return fmt::format("{} \"{}\"{}", name, shown_text(a.text.value_or("")), note);
  }
  if (name == "drag") {
    if (!a.point || !a.end) return "drag coordinates unavailable";
    return fmt::format("drag screen ({:.0f},{:.0f}) \xe2\x86\x92 ({:.0f},{:.0f}){}", a.point->x,
                       a.point->y, a.end->x, a.end->y, note);
  }
  if (click_family(name)) {
    if (!a.point) return name + " grounded element";
    return fmt::format("{} at ({:.0f}, {:.0f}) [{}]{}", name, a.point->x, a.point->y,
                       name == "right_click" ? "right" : "left", note);
  }
  if (name == "hotkey") {
    return fmt::format("hotkey [{}]", fmt::join(a.keys.value_or(std::vector<std::string>{}), "+"));
  }
  if (name == "scroll") return fmt::format("scroll {} x{}{}", a.direction, a.amount, note);
  if (name == "launch_app") {
    return fmt::format("launch app \"{}\"", a.launch_identifier.value_or("?"));
  }
  return "cu_" + name;
}

}  // namespace pelto::node_runtime::computer_use
