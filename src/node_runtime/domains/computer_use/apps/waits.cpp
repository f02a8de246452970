#include "node_runtime/domains/computer_use/apps/waits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;

namespace {

constexpr std::string_view kNeverFrontmost =
    "process started but never became frontmost; the app may be blocked behind another window";
constexpr std::string_view kNoProcess =
    "no matching process appeared within timeoutMs; retry launch_app or check allowedApps";
constexpr std::string_view kNoWindow =
    "no window matched the provided filters within timeoutMs. Inspect `visibleWindows` to see "
    "exactly which windows were on-screen \xe2\x80\x94 if the target app is in the list under a "
    "different `owner` (common for Electron-style apps with helper processes, e.g. \"WeChat "
    "Helper (Renderer)\", \"Slack Helper\"), retry wait_for_window with that owner string as "
    "`app`. If the target app is missing entirely, the window may still be launching \xe2\x80\x94 "
    "increase timeoutMs or call cu_observe directly.";

bool contains_folded(std::string_view text, const std::string& lowered_needle) {
  return encoding::ascii_lower(text).find(lowered_needle) != std::string::npos;
}

// One poll's pause; the waits poll at least once and end once the limit is reached.
bool keep_polling(clock::Nanos start, std::uint64_t limit_ms) {
  if (elapsed_ms_since(start) >= limit_ms) return false;
  clock::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
  return true;
}

}  // namespace

std::optional<std::int32_t> running_app_inventory(const AppLookup& lookup) {
  return resolve_app_pid(lookup);
}

std::vector<std::string> owner_needles(const WaitForWindowRequest& request) {
  std::vector<std::string> needles;
  if (request.app) push_unique_lowercase(needles, *request.app);
  if (request.bundle_id) {
    const auto found = lsappinfo_lookup(*request.bundle_id);
    if (found.kind == LsappinfoLookup::Kind::Found && found.entry.executable_name)
      push_unique_lowercase(needles, *found.entry.executable_name);
    const auto dot = request.bundle_id->rfind('.');
    push_unique_lowercase(needles, dot == std::string::npos
                                       ? std::string_view(*request.bundle_id)
                                       : std::string_view(*request.bundle_id).substr(dot + 1));
  }
  if (request.executable_path) {
    const std::string_view path = *request.executable_path;
    const auto sep = path.find_last_of("/\\");
    const std::string_view name = encoding::trim_unicode_white_space(
        sep == std::string_view::npos ? path : path.substr(sep + 1));
    push_unique_lowercase(needles, name);
    if (name.size() > 4 && name.ends_with(".exe"))
      push_unique_lowercase(needles, name.substr(0, name.size() - 4));
  }
  return needles;
}

NodeResult<json> wait_for_app(const WaitForAppRequest& request) {
  if (!request.app && !request.bundle_id && !request.executable_path) {
    return std::unexpected(
        NodeError::validation_failed("wait_for_app requires app, bundleId, or executablePath"));
  }
  const auto start = clock::now();
  const std::uint64_t limit = std::min(request.timeout_ms, kWaitCapMs);
  const AppLookup lookup{request.app, request.bundle_id, request.executable_path};
  return within_poll_limit(limit, [&] {
    std::optional<std::int32_t> pid;
    do {
      if ((pid = running_app_inventory(lookup))) {
        const bool front = front_app_matches(*pid);
        if (front || !request.require_frontmost) {
          return json{{"success", true},
                      {"status", "matched"},
                      {"pid", *pid},
                      {"frontmost", front},
                      {"elapsedMs", elapsed_ms_since(start)}};
        }
      }
    } while (keep_polling(start, limit));
    return json{{"success", false},
                {"status", "timeout"},
                {"pid", pid ? json(*pid) : json(nullptr)},
                {"frontmost", false},
                {"elapsedMs", elapsed_ms_since(start)},
                {"repairReason", pid ? kNeverFrontmost : kNoProcess}};
  });
}

NodeResult<json> wait_for_window(const WaitForWindowRequest& request) {
  if (!request.window_title && !request.window_id && !request.app && !request.bundle_id &&
      !request.executable_path) {
    return std::unexpected(NodeError::validation_failed(
        "wait_for_window requires at least one of: windowTitle, windowId, app, bundleId, "
        "executablePath"));
  }
  const auto start = clock::now();
  const std::uint64_t limit = std::min(request.timeout_ms, kWaitCapMs);
  const auto title = request.window_title.transform(encoding::ascii_lower);
  const auto id = request.window_id.transform(encoding::ascii_lower);
  const std::vector<std::string> needles = within_poll_limit(limit, [&] {
                                             return json(owner_needles(request));
                                           }).get<std::vector<std::string>>();
  std::vector<CgWindow> visible;
  do {
    visible = on_screen_cg_windows(list_cg_windows());
    for (const auto& w : visible) {
      if (!needles.empty() && std::none_of(needles.begin(), needles.end(), [&](const auto& n) {
            return contains_folded(w.owner_name, n);
          })) {
        continue;
      }
      if (title && !contains_folded(w.title, *title)) continue;
      if (id && !contains_folded(w.title, *id) && !contains_folded(w.owner_name, *id)) continue;
      return json{{"success", true},    {"status", "matched"},
                  {"title", w.title},   {"owner", w.owner_name},
                  {"pid", w.owner_pid}, {"elapsedMs", elapsed_ms_since(start)}};
    }
  } while (keep_polling(start, limit));
  json listed = json::array();
  for (std::size_t i = 0; i < visible.size() && i < kMaxListedWindows; ++i) {
    const auto& w = visible[i];
    listed.push_back(
        {{"owner", w.owner_name}, {"title", w.title}, {"pid", w.owner_pid}, {"layer", w.layer}});
  }
  if (visible.size() > kMaxListedWindows) {
    listed.push_back({{"note", fmt::format("(truncated; {} more visible windows omitted)",
                                           visible.size() - kMaxListedWindows)}});
  }
  return json{{"success", false},
              {"status", "timeout"},
              {"elapsedMs", elapsed_ms_since(start)},
              {"ownerNeedles", needles},
              {"visibleWindows", std::move(listed)},
              {"repairReason", kNoWindow}};
}

pelto::async::Task<NodeResult<json>> wait_for_app_task(WaitForAppRequest request) {
  auto task = run_cu_task([request = std::move(request)] { return wait_for_app(request); });
  co_return co_await std::move(task);
}

pelto::async::Task<NodeResult<json>> wait_for_window_task(WaitForWindowRequest request) {
  auto task = run_cu_task([request = std::move(request)] { return wait_for_window(request); });
  co_return co_await std::move(task);
}

}  // namespace pelto::node_runtime::computer_use
