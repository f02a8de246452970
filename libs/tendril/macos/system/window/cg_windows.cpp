#include "tendril/macos/system/window/cg_windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using nlohmann::json;

namespace {

constexpr std::string_view kRetryInventory =
    "Retry after WindowServer finishes updating the window inventory";
constexpr std::string_view kBusy = "The target application may be busy or unresponsive";
constexpr Duration kCaptureRetry{0, 5'000'000};

AdapterError omitted(std::string_view key) {
  return cg_inventory_source_error(
      fmt::format("CoreGraphics window inventory omitted required field {}", key));
}

AdapterError invalid(std::string_view key) {
  return cg_inventory_source_error(
      fmt::format("CoreGraphics window inventory returned invalid field {}", key));
}

AdapterError inventory_timeout(std::string_view message) {
  return with_suggestion(adapter_error(ErrorCode::Timeout, message), kBusy);
}

// A CFNumber that converts exactly to a signed 64-bit integer.
std::optional<std::int64_t> exact_integer(const dt::CfValue* v) {
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
  if (const auto* d = std::get_if<double>(&v->v)) {
    // 2^63 is the first double past the range.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.223372036854775808e18 &&
        *d < 9.223372036854775808e18)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> float_value(const dt::CfValue* v) {
  if (!v) return std::nullopt;
  if (const auto* d = std::get_if<double>(&v->v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) return static_cast<double>(*i);
  return std::nullopt;
}

bool in_scope(const CgWindowScope& scope, std::int64_t pid, std::int64_t number) {
  switch (scope.kind) {
    case CgWindowScope::Kind::Pid:
      return pid == scope.pid;
    case CgWindowScope::Kind::Pids:
      return scope.pids.contains(static_cast<std::int32_t>(pid));
    case CgWindowScope::Kind::WindowNumber:
      return number == scope.window_number;
  }
  return false;
}

// What two captures are compared by; floats by their bit patterns, so 0.0 and -0.0 differ.
using Fingerprint =
    std::tuple<std::int32_t, std::int64_t, std::string, std::optional<std::string>, std::uint64_t,
               std::uint64_t, std::uint64_t, std::uint64_t, bool, std::string>;

std::vector<Fingerprint> fingerprints(const std::vector<CgWindowEntry>& entries) {
  std::vector<Fingerprint> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    out.emplace_back(
        e.owner_pid, e.window_number, e.owner_name, e.title,
        std::bit_cast<std::uint64_t>(e.bounds.x), std::bit_cast<std::uint64_t>(e.bounds.y),
        std::bit_cast<std::uint64_t>(e.bounds.width), std::bit_cast<std::uint64_t>(e.bounds.height),
        e.is_onscreen, e.process_instance.value_or(""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool retryable_source(const AdapterError& e) {
  return e.code == ErrorCode::AppUnresponsive && e.retry == RetryDisposition::Safe;
}

// One attempt: the list, its entries in scope and their owners' tokens.
AdapterResult<std::vector<CgWindowEntry>> capture_once(const Platform& p, Instant until,
                                                       const CgWindowScope& scope) {
  if (auto ok = check_cg_inventory_deadline(until); !ok) return std::unexpected(ok.error());
  auto windows =
      p.desktop.copy_window_info(dt::kCGWindowListExcludeDesktopElements, dt::kCGNullWindowID);
  if (!windows) {
    return std::unexpected(cg_inventory_source_error(
        "CGWindowListCopyWindowInfo returned null instead of a window inventory"));
  }
  for (const auto& w : *windows) {
    if (!std::holds_alternative<dt::CfDictionary>(w.v))
      return std::unexpected(
          cg_inventory_source_error("CoreGraphics returned a non-dictionary window"));
  }
  auto entries = read_cg_window_entries(*windows, scope);
  if (!entries) return entries;
  if (auto filled = fill_owner_instance_tokens(p.processes, *entries, until); !filled)
    return std::unexpected(std::move(filled.error()));
  if (auto ok = check_cg_inventory_deadline(until); !ok) return std::unexpected(ok.error());
  return entries;
}

}  // namespace

AdapterError cg_inventory_source_error(std::string_view message) {
  return with_details(
      with_suggestion(adapter_error(ErrorCode::AppUnresponsive, message), kRetryInventory),
      json{{"kind", "inventory_source"}, {"retryable", true}, {"source", "core_graphics_windows"}});
}

AdapterResult<void> check_cg_inventory_deadline(Instant until) {
  if (exhausted(until))
    return std::unexpected(inventory_timeout("CoreGraphics window inventory timed out"));
  return {};
}

AdapterResult<std::vector<CgWindowEntry>> read_cg_window_entries(const dt::CfArray& windows,
                                                                 const CgWindowScope& scope) {
  std::vector<CgWindowEntry> out;
  for (const auto& value : windows) {
    const auto* w = std::get_if<dt::CfDictionary>(&value.v);
    if (!w)
      return std::unexpected(
          cg_inventory_source_error("CoreGraphics returned a non-dictionary window"));
    // The layer is required of every window, although its value is not kept.
    if (!exact_integer(w->find(dt::kCGWindowLayer)))
      return std::unexpected(omitted(dt::kCGWindowLayer));
    const auto pid = exact_integer(w->find(dt::kCGWindowOwnerPID));
    if (!pid) return std::unexpected(omitted(dt::kCGWindowOwnerPID));
    if (*pid > std::numeric_limits<std::int32_t>::max() ||
        *pid < std::numeric_limits<std::int32_t>::min())
      return std::unexpected(invalid(dt::kCGWindowOwnerPID));
    if (*pid < 1) continue;
    const auto number = exact_integer(w->find(dt::kCGWindowNumber));
    if (!number) return std::unexpected(omitted(dt::kCGWindowNumber));
    if (!in_scope(scope, *pid, *number)) continue;
    const dt::CfValue* owner = w->find(dt::kCGWindowOwnerName);
    if (!owner) continue;
    const auto* owner_name = std::get_if<std::string>(&owner->v);
    if (!owner_name) return std::unexpected(omitted(dt::kCGWindowOwnerName));
    if (owner_name->empty()) continue;
    CgWindowEntry entry;
    const dt::CfValue* bounds = w->find(dt::kCGWindowBounds);
    const auto* b = bounds ? std::get_if<dt::CfDictionary>(&bounds->v) : nullptr;
    std::optional<double> x, y, width, height;
    if (b) {
      x = float_value(b->find("X"));
      y = float_value(b->find("Y"));
      width = float_value(b->find("Width"));
      height = float_value(b->find("Height"));
    }
    if (!x || !y || !width || !height) return std::unexpected(omitted(dt::kCGWindowBounds));
    entry.bounds = Rect{*x, *y, *width, *height};
    if (const dt::CfValue* name = w->find(dt::kCGWindowName)) {
      if (const auto* s = std::get_if<std::string>(&name->v); s && !s->empty()) entry.title = *s;
    }
    if (const dt::CfValue* onscreen = w->find(dt::kCGWindowIsOnscreen)) {
      const auto* flag = std::get_if<bool>(&onscreen->v);
      if (!flag) return std::unexpected(invalid(dt::kCGWindowIsOnscreen));
      entry.is_onscreen = *flag;
    }
    entry.owner_name = *owner_name;
    entry.window_number = *number;
    entry.owner_pid = static_cast<std::int32_t>(*pid);
    out.push_back(std::move(entry));
  }
  return out;
}

AdapterResult<void> fill_owner_instance_tokens(dt::ProcessTable& processes,
                                               std::vector<CgWindowEntry>& entries, Instant until) {
  std::map<std::int32_t, std::string> tokens;
  for (auto& entry : entries) {
    if (auto ok = check_cg_inventory_deadline(until); !ok) return ok;
    auto known = tokens.find(entry.owner_pid);
    if (known == tokens.end()) {
      auto token = process_instance_token(processes, entry.owner_pid);
      if (!token) return std::unexpected(std::move(token.error()));
      if (!*token)
        return std::unexpected(cg_inventory_source_error("Window owner exited during inventory"));
      known = tokens.emplace(entry.owner_pid, std::move(**token)).first;
    }
    entry.process_instance = known->second;
  }
  return {};
}

AdapterResult<std::vector<CgWindowEntry>> cg_window_inventory(const Platform& p, Instant until,
                                                              const CgWindowScope& scope) {
  std::uint64_t attempts = 0, churn = 0;
  std::optional<std::vector<Fingerprint>> previous;
  std::optional<AdapterError> last_failure;
  while (!exhausted(until)) {
    if (auto ok = check_cg_inventory_deadline(until); !ok) return std::unexpected(ok.error());
    auto entries = capture_once(p, until, scope);
    if (entries) {
      auto now = fingerprints(*entries);
      if (previous && *previous == now) return entries;
      if (previous) ++churn;
      previous = std::move(now);
      last_failure.reset();
    } else if (retryable_source(entries.error())) {
      last_failure = std::move(entries.error());
      previous.reset();
    } else {
      return std::unexpected(std::move(entries.error()));
    }
    ++attempts;
    pause_within(until, kCaptureRetry);
  }
  if (attempts == 0) {
    return std::unexpected(inventory_timeout(
        "CoreGraphics window inventory deadline elapsed before any capture attempt"));
  }
  json details{{"attempts", attempts},
               {"churn_events", churn},
               {"kind", "core_graphics_window_inventory_unstable"},
               {"retryable", true}};
  if (last_failure) {
    details["last_failure"] = last_failure->message;
    if (last_failure->details) details["last_failure_details"] = *last_failure->details;
  }
  return std::unexpected(with_details(
      with_suggestion(adapter_error(ErrorCode::Timeout,
                                    "CoreGraphics window inventory did not stabilize before the "
                                    "deadline"),
                      "Retry after active window animations and application launches settle"),
      std::move(details)));
}

AdapterResult<WindowRecord> window_record_from_cg_entry(const CgWindowEntry& entry, bool is_focused,
                                                        std::optional<bool> is_minimized,
                                                        bool has_ax_window) {
  auto pid = checked_pid(entry.owner_pid);
  if (!pid) return std::unexpected(std::move(pid.error()));
  WindowRecord r;
  r.id = format_window_id(entry.window_number);
  r.title = entry.title.value_or(entry.owner_name);
  r.app_name = entry.owner_name;
  r.pid = entry.owner_pid;
  r.bounds = entry.bounds;
  r.process_instance = entry.process_instance;
  r.is_focused = is_focused;
  r.has_ax_window = has_ax_window;
  r.minimized = !is_minimized ? TriFlag::Unknown : *is_minimized ? TriFlag::True : TriFlag::False;
  r.visible = entry.is_onscreen ? TriFlag::True : TriFlag::False;
  return r;
}

std::string format_window_id(std::int64_t number) { return fmt::format("w-{}", number); }

std::optional<std::int64_t> parse_window_id(std::string_view id) {
  if (!id.starts_with("w-")) return std::nullopt;
  std::string_view digits = id.substr(2);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || negative || n <= 0)
    return std::nullopt;
  return n;
}

}  // namespace tendril::macos
