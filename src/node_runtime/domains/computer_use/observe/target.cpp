#include "node_runtime/domains/computer_use/observe/target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

using nlohmann::json;

std::optional<std::string> text_of(const json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::optional<std::int32_t> pid_number(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  return std::nullopt;
}

namespace {

bool is_blank(const std::optional<std::string>& text) {
  return !text || encoding::trim_unicode_white_space(*text).empty();
}

}  // namespace

const json* param_or_target_field(const MethodParams& params, std::string_view key) {
  if (const json* own = params.member(key)) return own;
  return params.member_in("target", key);
}

TargetSelector read_target_selector(const MethodParams& params) {
  TargetSelector selector;
  const json* given = param_or_target_field(params, "pid");
  if (given == nullptr) given = param_or_target_field(params, "appPid");
  if (given != nullptr) selector.pid = pid_number(*given);
  selector.lookup.app = text_of(param_or_target_field(params, "app"));
  selector.lookup.bundle_id = text_of(param_or_target_field(params, "bundleId"));
  selector.lookup.executable_path = text_of(param_or_target_field(params, "executablePath"));
  return selector;
}

NodeResult<std::optional<std::int32_t>> find_target_pid(const TargetSelector& selector,
                                                        const AppInventory& inventory) {
  if (selector.pid) return selector.pid;
  const auto& l = selector.lookup;
  if (!l.app && !l.bundle_id && !l.executable_path) return std::nullopt;
  return inventory(l);
}

pelto::async::Task<NodeResult<std::optional<std::int32_t>>> resolve_target_pid(
    TargetSelector selector, AppInventory inventory) {
  if (selector.pid) co_return selector.pid;
  auto op = run_cu_task([selector = std::move(selector), inventory = std::move(inventory)] {
    return find_target_pid(selector, inventory);
  });
  co_return co_await std::move(op);
}

std::string scope_key(const MethodParams& params) {
  if (auto scope = params.trimmed_text("_sessionScope")) return *scope + ":default";
  return "anonymous";
}

WindowSelector window_hints(const MethodParams& params, bool suppress) {
  if (suppress) return {};
  return {text_of(param_or_target_field(params, "windowId")),
          text_of(param_or_target_field(params, "windowTitle"))};
}

bool has_window_hint(const WindowSelector& hints) {
  return !is_blank(hints.window_id) || !is_blank(hints.window_title);
}

bool has_app_target(const MethodParams& params) { return read_target_selector(params).app_named(); }

TargetRead read_target_read(const MethodParams& params) {
  TargetRead read;
  read.selector = read_target_selector(params);
  read.scope = scope_key(params);
  read.hints = window_hints(params, false);
  read.max_depth =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(params.count("maxDepth", 12), 30));
  read.max_elements = std::min<std::uint64_t>(params.count("maxElements", 150), 5'000);
  return read;
}

std::optional<std::uint64_t> pre_capture_delay_ms(const MethodParams& params) {
  const auto delay = params.count("delayMs");
  if (!delay) return std::nullopt;
  return std::min(*delay, kMaxCaptureDelayMs);
}

CaptureSource capture_source(const MethodParams& p) {
  if (const json* region = p.array("region")) {
    std::vector<double> v;
    for (const auto& entry : *region) {
      if (entry.is_number()) v.push_back(entry.get<double>());
    }
    if (v.size() == 4 && v[2] > 0 && v[3] > 0) {
      // fmt writes the shortest form that reads back: 10 as "10", 10.5 as "10.5".
      return {fmt::format("region:{},{},{},{}", v[0], v[1], v[2], v[3]), v[0], v[1]};
    }
  }
  if (const auto index = p.count("displayIndex"); index && *index > 0)
    return {fmt::format("display:{}", *index)};
  return {};
}

}  // namespace pelto::node_runtime::computer_use
