#include "node_runtime/domains/computer_use/gate/policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/computer_use/apps/launcher.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;
using pelto::encoding::ascii_lower;
using pelto::encoding::trim_ascii_space;

namespace {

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

// The texts of the array member, trimmed and lower-cased, empty ones dropped; none when it is
// no array.
std::optional<std::vector<std::string>> app_names(const MethodParams& object,
                                                  std::string_view name) {
  const json* array = object.array(name);
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  std::size_t position = 0;
  while (auto next = next_app_name_from_json(*array, position)) out.push_back(std::move(*next));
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

RequestPolicy read_request_policy(const MethodParams& params) {
  RequestPolicy out;
  const json* given = params.member("_cuPolicy");
  if (!given) return out;
  const MethodParams request(*given);
  if (const json* unattended = request.member("unattended");
      unattended && unattended->is_boolean()) {
    out.unattended = unattended->get<bool>();
  }
  out.trusted_apps = app_names(request, "trustedApps");
  out.max_auto_approve_risk = request.text("maxAutoApproveRisk");
  out.allowed_apps = app_names(request, "allowedApps");
  return out;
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

CuPolicy cu_policy_parse(const RequestPolicy& request) {
  CuPolicy policy = cu_env_policy();
  if (!request.unattended) return policy;
  policy.unattended = policy.unattended && *request.unattended;
  if (const auto& theirs = request.trusted_apps) {
    std::erase_if(policy.trusted_apps, [&](const std::string& a) { return !listed(*theirs, a); });
  }
  if (const auto& risk = request.max_auto_approve_risk) {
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

std::vector<std::vector<std::string>> cu_allowed_app_lists(const RequestPolicy& request) {
  std::vector<std::vector<std::string>> lists;
  if (auto local = env_text("PELTO_CU_ALLOWED_APPS")) {
    if (auto list = split_app_list(*local); !list.empty()) lists.push_back(std::move(list));
  }
  if (request.allowed_apps && !request.allowed_apps->empty()) {
    lists.push_back(*request.allowed_apps);
  }
  return lists;
}

NodeResult<void> check_cu_allowed_apps(const RequestPolicy& request,
                                       const std::optional<std::string>& identifier) {
  const auto lists = cu_allowed_app_lists(request);
  if (lists.empty()) return {};
  const std::string id = identifier ? normalized(*identifier) : std::string();
  const bool allowed = !id.empty() && std::all_of(lists.begin(), lists.end(),
                                                  [&](const auto& l) { return allowed_by(l, id); });
  if (allowed) return {};
  return std::unexpected(NodeError::permission_denied(
      fmt::format("launch_app blocked: '{}' is not in the allowedApps whitelist",
                  identifier ? *identifier : std::string("<unknown>"))));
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

std::optional<std::string> cu_input_guard(const tendril::InputAdapter& input) {
  const auto state = input.user_input_state();
  if (!state) return std::nullopt;
  if (state->screen_locked) {
    return "screen is locked; unattended input is paused until it is unlocked";
  }
  const auto guard = input_guard_ms(env_text("PELTO_CU_INPUT_GUARD_MS"));
  if (!guard) return std::nullopt;
  const double idle = state->seconds_since_input;
  if (!std::isfinite(idle) || idle < 0) return std::nullopt;
  if (static_cast<std::uint64_t>(idle * 1000.0) >= *guard) return std::nullopt;
  // The HID state counts the events this process posted itself: the last input is ours when
  // our own post is no older than it (a millisecond allowed for the two clocks' reads).
  if (state->seconds_since_own_input <= idle + 0.001) return std::nullopt;
  return "recent physical keyboard/mouse input detected; a human appears to have taken over";
}

}  // namespace pelto::node_runtime::computer_use
