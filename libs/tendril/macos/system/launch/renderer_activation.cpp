#include "tendril/macos/system/launch/renderer_activation.hpp"

#include <optional>
#include <string_view>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/renderer_attributes.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;

namespace {

// Each probe gets at most 250 ms of what is left.
AdapterResult<Instant> probe_deadline(const Deadline& d) {
  auto step = remaining_budget(d, Duration{0, 250'000'000});
  if (!step) return std::unexpected(std::move(step.error()));
  auto until = checked_add(monotonic_now(), *step);
  if (!until)
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Deadline is out of range"));
  return *until;
}

AdapterError uncertain(AdapterError e) {
  e.delivery = DispatchDisposition::DeliveryUncertain;
  e.retry = RetryDisposition::Unsafe;
  return e;
}

// The first of the two attributes the application lets be set.
AdapterResult<std::optional<std::string_view>> settable_activation_attribute(dt::Accessibility& ax,
                                                                             const AxRef& app,
                                                                             const Deadline& d) {
  auto until = probe_deadline(d);
  if (!until) return std::unexpected(std::move(until.error()));
  for (std::string_view attribute : {kManualAccessibility, kEnhancedUserInterface}) {
    auto supported = probe_renderer_attribute(ax, app, attribute, *until);
    if (!supported) return std::unexpected(std::move(supported.error()));
    if (*supported) return attribute;
  }
  return std::nullopt;
}

// Writes the attribute on and reads it back; what the write answered decides a read-back
// that does not show it.
AdapterResult<void> write_activation(dt::Accessibility& ax, const AxRef& app,
                                     std::string_view attribute, const Deadline& d) {
  auto write_until = ax_deadline_from_budget(d);
  if (!write_until) return std::unexpected(not_delivered(std::move(write_until.error())));
  if (auto armed = arm(ax, app, *write_until, CallPolicy::Write); !armed) {
    return std::unexpected(not_delivered(std::move(armed.error())));
  }
  const AxError written = ax.set_attribute_value(app, attribute, AxValue{true});
  auto until = probe_deadline(d);
  if (!until) return std::unexpected(uncertain(std::move(until.error())));
  auto after = read_surface_bool_attribute(ax, app, attribute, *until);
  if (!after) return std::unexpected(uncertain(std::move(after.error())));
  if (*after == true) return {};
  auto mapped = map_ax_mutation_error(attribute, "AXUIElementSetAttributeValue", written);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (*mapped != Mutation::Done) {
    return std::unexpected(not_delivered(adapter_error(
        ErrorCode::ActionNotSupported, "Renderer did not enable accessibility activation")));
  }
  if (attribute == kEnhancedUserInterface && *after == false) {
    return std::unexpected(delivered_unverified(adapter_error(
        ErrorCode::ActionFailed,
        "Renderer accessibility activation was not reflected in the attribute value")));
  }
  return {};
}

}  // namespace

AdapterResult<void> activate_renderer_accessibility(const Platform& p, const ProcessTarget& target,
                                                    const InteractionLease& lease) {
  const Deadline& d = lease.deadline;
  if (auto ok =
          ensure_process_instance_unchanged(p.processes, static_cast<std::int32_t>(target.pid),
                                            target.instance, kTargetInstanceEnded);
      !ok) {
    return std::unexpected(not_delivered(std::move(ok.error())));
  }
  dt::Accessibility& ax = p.desktop;
  const AxRef app = ax.create_application(static_cast<pid_t>(target.pid));
  auto chosen = settable_activation_attribute(ax, app, d);
  if (!chosen) return std::unexpected(not_delivered(std::move(chosen.error())));
  if (!*chosen)
    return std::unexpected(platform_unsupported_error("\"renderer accessibility activation\""));
  auto until = probe_deadline(d);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  auto before = read_surface_bool_attribute(ax, app, **chosen, *until);
  if (!before) return std::unexpected(not_delivered(std::move(before.error())));
  if (*before == true) return {};

  const Duration settle = **chosen == kManualAccessibility ? Duration{} : Duration{2, 0};
  if (deadline_remaining(d) <= settle)
    return std::unexpected(not_delivered(deadline_exceeded_error(d)));
  if (auto written = write_activation(ax, app, **chosen, d); !written) return written;
  // The renderer needs a moment to build its tree after the enhanced-interface switch.
  sleep_for(std::min(settle, deadline_remaining(d)));
  if (deadline_is_expired(d))
    return std::unexpected(delivered_unverified(deadline_exceeded_error(d)));
  return {};
}

}  // namespace tendril::macos
