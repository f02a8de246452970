#include "node_runtime/domains/computer_use/cu_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/computer_use/app_launcher.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;
using pelto::encoding::ascii_lower;
using pelto::encoding::trim_ascii_space;

namespace {

std::optional<std::pair<double, double>> number_pair(const json* object, std::string_view x,
                                                     std::string_view y) {
  if (!object) return std::nullopt;
  const json* a = json_member(*object, x);
  const json* b = json_member(*object, y);
  if (!a || !b || !a->is_number() || !b->is_number()) return std::nullopt;
  return std::pair{a->get<double>(), b->get<double>()};
}

// A screen point: both coordinates finite numbers not below 0.
std::optional<std::pair<double, double>> screen_point(const json* object, std::string_view x,
                                                      std::string_view y) {
  auto p = number_pair(object, x, y);
  if (!p || !std::isfinite(p->first) || !std::isfinite(p->second) || p->first < 0 ||
      p->second < 0) {
    return std::nullopt;
  }
  return p;
}

// The first present of the two members.
const json* first_present(const json& params, std::string_view a, std::string_view b) {
  if (const json* v = json_member(params, a)) return v;
  return json_member(params, b);
}

std::string normalized(std::string_view text) { return ascii_lower(trim_ascii_space(text)); }

std::optional<std::string_view> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string_view text(raw);
  if (!pelto::encoding::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool env_flag(std::optional<std::string_view> text) {
  if (!text) return false;
  const std::string v = normalized(*text);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// The texts of a JSON array, trimmed and lower-cased, empty ones dropped.
std::vector<std::string> app_names_from_json(const json& array) {
  std::vector<std::string> out;
  std::size_t position = 0;
  while (auto name = next_app_name_from_json(array, position)) out.push_back(std::move(*name));
  return out;
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An identifier is allowed by a list holding it or its last path component.
bool allowed_by(const std::vector<std::string>& list, std::string_view identifier) {
  if (listed(list, identifier)) return true;
  const auto cut = identifier.find_last_of("/\\");
  return cut != std::string_view::npos && listed(list, identifier.substr(cut + 1));
}

}  // namespace

const json* json_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_text(const json& object, std::string_view key) {
  const json* v = json_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::pair<double, double>> action_point(const json& params) {
  if (auto p = number_pair(&params, "x", "y")) return p;
  const json* coordinates = json_member(params, "coordinates");
  if (!coordinates || !coordinates->is_object()) return std::nullopt;
  const json* chosen = json_member(*coordinates, "observation");
  if (!chosen) chosen = json_member(*coordinates, "screen");
  if (!chosen || !chosen->is_object()) return std::nullopt;
  return number_pair(chosen, "x", "y");
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off continuation bytes to the lead byte of the character the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::string> join_key_names(const json* keys) {
  if (!keys) return std::nullopt;
  std::string out;
  if (!keys->is_array()) return out;
  bool first = true;
  for (const auto& k : *keys) {
    if (!k.is_string()) continue;
    if (!first) out += '+';
    out += k.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

std::string describe_cu_action(std::string_view action, const json& params) {
  std::string name(action);
  if (action == "act") {
    const json* act = json_member(params, "act");
    name = act && act->is_string() ? act->get<std::string>() : "?";
  }
  if (name == "key") {
    const json* v = first_present(params, "key", "text");
    return fmt::format("press key \"{}\"", v && v->is_string() ? v->get<std::string>() : "?");
  }
  if (name == "type" || name == "set_value") {
    const auto text = json_text(params, "text").value_or("");
    return fmt::format("{} \"{}\"", name, utf8_prefix(text, kTypedTextShownBytes));
  }
  if (name == "drag") {
    const json* coordinates = json_member(params, "coordinates");
    const json* screen = coordinates ? json_member(*coordinates, "screen") : nullptr;
    auto from = screen_point(screen, "x", "y");
    auto to = screen_point(screen, "endX", "endY");
    if (!from || !to) return "drag coordinates unavailable";
    return fmt::format("drag screen ({:.0f},{:.0f}) \xe2\x86\x92 ({:.0f},{:.0f})", from->first,
                       from->second, to->first, to->second);
  }
  if (name == "click" || name == "double_click" || name == "select" || name == "toggle" ||
      name == "right_click") {
    const auto point = action_point(params);
    if (!point) return name + " grounded element";
    return fmt::format("{} at ({:.0f}, {:.0f}) [{}]", name, point->first, point->second,
                       name == "right_click" ? "right" : "left");
  }
  if (name == "hotkey") {
    return fmt::format("hotkey [{}]", join_key_names(json_member(params, "keys")).value_or(""));
  }
  if (name == "scroll") {
    const json* d = first_present(params, "direction", "scrollDirection");
    const json* a = first_present(params, "amount", "scrollAmount");
    std::uint64_t amount = 3;
    if (a && a->is_number_integer() && (a->is_number_unsigned() || a->get<std::int64_t>() >= 0)) {
      amount = a->get<std::uint64_t>();
    }
    return fmt::format("scroll {} x{}", d && d->is_string() ? d->get<std::string>() : "down",
                       amount);
  }
  if (name == "launch_app") {
    const json* v = first_present(params, "app", "bundleId");
    if (!v) v = json_member(params, "executablePath");
    return fmt::format("launch app \"{}\"", v && v->is_string() ? v->get<std::string>() : "?");
  }
  return "cu_" + name;
}

RiskLevel auto_approve_risk(std::string_view text) {
  const std::string v = normalized(text);
  if (v == "low") return RiskLevel::Low;
  if (v == "high") return RiskLevel::High;
  return RiskLevel::Medium;
}

std::vector<std::string> split_app_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    auto piece = normalized(text.substr(0, comma));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

CuPolicy cu_env_policy() {
  CuPolicy policy;
  policy.unattended = env_flag(env_text("PELTO_CU_UNATTENDED"));
  if (auto apps = env_text("PELTO_CU_TRUSTED_APPS")) policy.trusted_apps = split_app_list(*apps);
  if (auto risk = env_text("PELTO_CU_MAX_AUTOAPPROVE_RISK")) {
    policy.max_auto_approve_risk = auto_approve_risk(*risk);
  }
  return policy;
}

CuPolicy cu_policy_parse(const json& params) {
  CuPolicy policy = cu_env_policy();
  const json* request = json_member(params, "_cuPolicy");
  const json* unattended = request ? json_member(*request, "unattended") : nullptr;
  if (!unattended || !unattended->is_boolean()) return policy;
  policy.unattended = policy.unattended && unattended->get<bool>();
  if (const json* apps = json_member(*request, "trustedApps"); apps && apps->is_array()) {
    const auto theirs = app_names_from_json(*apps);
    std::erase_if(policy.trusted_apps, [&](const std::string& a) { return !listed(theirs, a); });
  }
  if (auto risk = json_text(*request, "maxAutoApproveRisk")) {
    policy.max_auto_approve_risk = std::min(policy.max_auto_approve_risk, auto_approve_risk(*risk));
  }
  return policy;
}

bool is_sensitive_app_name(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kSensitive = {
      "wallet",
      "keychain",
      "1password",
      "lastpass",
      "bitwarden",
      "alipay",
      "\xe6\x94\xaf\xe4\xbb\x98\xe5\xae\x9d",
      "wechat pay",
      "\xe7\xbd\x91\xe9\x93\xb6",
      "online banking",
      "system settings",
      "system preferences",
      "\xe7\xb3\xbb\xe7\xbb\x9f\xe8\xae\xbe\xe7\xbd\xae"};
  const std::string lower = ascii_lower(name);
  return std::any_of(kSensitive.begin(), kSensitive.end(),
                     [&](std::string_view s) { return lower.find(s) != std::string::npos; });
}

RiskLevel action_risk(std::string_view action, std::optional<std::string_view> app_name) {
  if (app_name && is_sensitive_app_name(*app_name)) return RiskLevel::Critical;
  if (action == "key" || action == "hotkey") return RiskLevel::High;
  if (action == "scroll" || action == "drag" || action == "focus") return RiskLevel::Low;
  return RiskLevel::Medium;
}

RiskLevel launch_risk(std::optional<std::string_view> app_name) {
  return app_name && is_sensitive_app_name(*app_name) ? RiskLevel::Critical : RiskLevel::Low;
}

std::vector<std::vector<std::string>> cu_allowed_app_lists(const json& params) {
  std::vector<std::vector<std::string>> lists;
  if (auto local = env_text("PELTO_CU_ALLOWED_APPS")) {
    if (auto list = split_app_list(*local); !list.empty()) lists.push_back(std::move(list));
  }
  const json* request = json_member(params, "_cuPolicy");
  if (const json* apps = request ? json_member(*request, "allowedApps") : nullptr;
      apps && apps->is_array()) {
    if (auto list = app_names_from_json(*apps); !list.empty()) lists.push_back(std::move(list));
  }
  return lists;
}

std::vector<std::string> launch_identifiers(const json& params) {
  std::vector<std::string> out;
  for (std::string_view key : {"app", "bundleId", "executablePath"}) {
    if (auto v = json_text(params, key)) out.emplace_back(*v);
  }
  return out;
}

NodeResult<void> check_cu_allowed_apps(const json& params) {
  const auto lists = cu_allowed_app_lists(params);
  if (lists.empty()) return {};
  const auto identifiers = launch_identifiers(params);
  const auto refuse = [](std::string_view named) {
    return std::unexpected(NodeError::permission_denied(
        fmt::format("launch_app blocked: '{}' is not in the allowedApps whitelist", named)));
  };
  bool any = false;
  for (const auto& identifier : identifiers) {
    const std::string id = normalized(identifier);
    if (id.empty()) continue;
    any = true;
    for (const auto& list : lists) {
      if (!allowed_by(list, id)) return refuse(identifier);
    }
  }
  if (!any) return refuse(identifiers.empty() ? "<unknown>" : identifiers.front());
  return {};
}

std::optional<std::uint64_t> input_guard_ms(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view v = trim_ascii_space(*text);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size() || ms == 0) return std::nullopt;
  return ms;
}

std::optional<std::string> cu_input_guard(desktop::InputDevice& input) {
  if (input.session_screen_locked()) {
    return "screen is locked; unattended input is paused until it is unlocked";
  }
  const auto guard = input_guard_ms(env_text("PELTO_CU_INPUT_GUARD_MS"));
  if (!guard) return std::nullopt;
  const double idle = input.seconds_since_last_input();
  if (!std::isfinite(idle) || idle < 0) return std::nullopt;
  if (static_cast<std::uint64_t>(idle * 1000.0) >= *guard) return std::nullopt;
  // The HID state counts the events this process posted itself: the last input is ours when
  // our own post is no older than it (a millisecond allowed for the two clocks' reads).
  if (input.seconds_since_own_input() <= idle + 0.001) return std::nullopt;
  return "recent physical keyboard/mouse input detected; a human appears to have taken over";
}

}  // namespace pelto::node_runtime::computer_use
