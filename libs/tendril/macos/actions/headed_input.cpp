#include "tendril/macos/actions/headed_input.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/window_bridge.hpp"
#include "tendril/macos/tree/resolution.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

namespace {

constexpr int kWindowSearchLevels = 32;

AdapterError refusal(std::string_view message) {
  return not_delivered(with_details(adapter_error(ErrorCode::ActionNotSupported, message),
                                    json{{"physical_delivery_started", false}}));
}

AdapterError unverified_window_error() {
  return refusal("Headed input requires a verified live owning AXWindow");
}

// One attribute of the walk: its value, absent, or the read's error.
AdapterResult<std::optional<dt::AxValue>> read(dt::Accessibility& ax, const AxRef& e,
                                               std::string_view name, Instant until) {
  Read r = copy_until(ax, e, name, until);
  if (r.code != 0) return std::unexpected(ax_read_error("read the ref focus window", r.code));
  if (r.absent) return std::optional<dt::AxValue>{};
  return std::optional<dt::AxValue>(std::move(r.value));
}

AdapterResult<bool> is_window(dt::Accessibility& ax, const AxRef& e, Instant until) {
  auto role = read(ax, e, "AXRole", until);
  if (!role) return std::unexpected(std::move(role.error()));
  return *role && as_text(**role) == "AXWindow";
}

// The window the element lies in: itself, the window its AXWindow names, or that of the
// nearest ancestor that names one.
AdapterResult<AxRef> owning_window(dt::Accessibility& ax, AxRef current, Instant until) {
  for (int level = 0;; ++level) {
    auto window = is_window(ax, current, until);
    if (!window) return std::unexpected(std::move(window.error()));
    if (*window) return current;
    auto named = read(ax, current, "AXWindow", until);
    if (!named) return std::unexpected(std::move(named.error()));
    if (*named) {
      auto element = as_element(**named);
      if (!element) return std::unexpected(unverified_window_error());
      auto verified = is_window(ax, *element, until);
      if (!verified) return std::unexpected(std::move(verified.error()));
      if (!*verified) return std::unexpected(unverified_window_error());
      return std::move(*element);
    }
    if (level == kWindowSearchLevels)
      return std::unexpected(refusal("Ref focus window ancestry exceeded its bounded search"));
    auto parent = read(ax, current, "AXParent", until);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto next = *parent ? as_element(**parent) : std::nullopt;
    if (!next) return std::unexpected(unverified_window_error());
    current = std::move(*next);
  }
}

AdapterError window_process_error(AxError code) {
  return not_delivered(with_details(
      adapter_error(read_failure_code(code), "Could not verify ref focus window process"),
      json{{"ax_error", code}, {"physical_delivery_started", false}}));
}

// A menu's element is in no saved window: the window it lies in now is verified instead.
AdapterResult<HeadedTarget> focus_window_target(const Platform& p, const RefEntry& entry,
                                                Deadline d) {
  if (!entry.process_instance || entry.process_instance->empty())
    return std::unexpected(unverified_window_error());
  auto identity =
      resolve_process_target(p.processes, ProcessTarget{entry.pid, *entry.process_instance});
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto handle = resolve_saved(p, entry, d, true);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto element = require_element(*handle);
  if (!element) return std::unexpected(std::move(element.error()));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto window = owning_window(p.desktop, **element, *until);
  if (!window) return std::unexpected(std::move(window.error()));
  auto pid = read_element_pid(p.desktop, *window, *until);
  if (!pid) return std::unexpected(window_process_error(pid.error()));
  if (*pid != identity->pid)
    return std::unexpected(stale_ref_error("Input target window belongs to another process"));
  auto number = bridge_ax_window_to_cg(p.desktop, *window, *until);
  if (!number) return std::unexpected(std::move(number.error()));
  if (!*number || **number == 0) return std::unexpected(unverified_window_error());
  auto same = process_instance_unchanged(p.processes, *identity);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return std::unexpected(stale_ref_error("Ref focus window identity changed"));
  HeadedTarget target;
  target.window_id = fmt::format("w-{}", **number);
  target.pid = identity->pid;
  target.process_instance = entry.process_instance;
  return target;
}

}  // namespace

AdapterResult<HeadedTarget> prepare_headed_input(const Platform& p, const RefEntry& entry,
                                                 Deadline d) {
  if (!entry.source_window_id && entry.source_surface == SurfaceKind::Menu)
    return focus_window_target(p, entry, d);
  if (!entry.process_instance || entry.process_instance->empty())
    return std::unexpected(refusal("Headed input requires target process-instance identity"));
  if (!entry.source_window_id || entry.source_window_id->empty())
    return std::unexpected(refusal("Headed input requires an exact source window id"));
  auto pid = pid_to_i32(entry.pid);
  if (!pid) return std::unexpected(not_delivered(std::move(pid.error())));
  HeadedTarget target;
  target.window_id = *entry.source_window_id;
  target.pid = *pid;
  target.process_instance = entry.process_instance;
  target.window_title = entry.source_window_title;
  target.app_name = entry.source_app;
  return target;
}

}  // namespace tendril::macos
