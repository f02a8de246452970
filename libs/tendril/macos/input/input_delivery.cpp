#include "tendril/macos/input/input_delivery.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/desktop/faces/input.hpp"
#include "tendril/macos/ax/errors.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;
using nlohmann::json;

std::uint64_t modifier_flags(std::span<const Modifier> modifiers) {
  std::uint64_t flags = 0;
  for (Modifier m : modifiers) {
    switch (m) {
      case Modifier::Cmd:
        flags |= dt::kFlagCommand;
        break;
      case Modifier::Ctrl:
        flags |= dt::kFlagControl;
        break;
      case Modifier::Alt:
        flags |= dt::kFlagOption;
        break;
      case Modifier::Shift:
        flags |= dt::kFlagShift;
        break;
    }
  }
  return flags;
}

AdapterResult<std::vector<Modifier>> modifiers_named(const std::vector<std::string>& names) {
  std::vector<Modifier> out;
  for (const auto& n : names) {
    if (n == "cmd")
      out.push_back(Modifier::Cmd);
    else if (n == "ctrl")
      out.push_back(Modifier::Ctrl);
    else if (n == "alt")
      out.push_back(Modifier::Alt);
    else if (n == "shift")
      out.push_back(Modifier::Shift);
    else
      return std::unexpected(with_suggestion(
          adapter_error(ErrorCode::InvalidArgs, fmt::format("Unknown modifier: '{}'", n)),
          "Valid modifiers: cmd, ctrl, alt, shift"));
  }
  return out;
}

void count_delivered(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

AdapterError mark_by_count(AdapterError error, std::uint64_t counter) {
  if (error.delivery >= DispatchDisposition::DeliveryUncertain) return error;
  return counter > 0 ? delivered_unverified(std::move(error)) : not_delivered(std::move(error));
}

AdapterResult<void> check_input_deadline(const Deadline& deadline, std::uint64_t counter) {
  if (!deadline_is_expired(deadline)) return {};
  return std::unexpected(mark_by_count(
      with_details(deadline_exceeded_error(deadline), json{{"delivered_events", counter}}),
      counter));
}

AdapterResult<void> pause_within_deadline(const Deadline& deadline, Duration step,
                                          std::uint64_t counter) {
  auto pause = remaining_budget(deadline, step);
  if (!pause) return std::unexpected(mark_by_count(std::move(pause.error()), counter));
  sleep_for(*pause);
  return check_input_deadline(deadline, counter);
}

AdapterResult<void> keyboard_deadline_error(const Deadline& deadline, std::uint64_t total,
                                            std::uint64_t delivered) {
  if (!deadline_is_expired(deadline)) return {};
  return std::unexpected(
      mark_by_count(with_details(deadline_exceeded_error(deadline),
                                 json{{"delivered_chunks", delivered}, {"total_chunks", total}}),
                    delivered));
}

}  // namespace tendril::macos
