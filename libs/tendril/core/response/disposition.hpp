#pragma once
// Whether an operation reached its target, and whether repeating it is safe.

#include <cstdint>
#include <span>
#include <string_view>

namespace tendril {

enum class DispatchDisposition : std::uint8_t {
  Unknown,
  NotDelivered,
  DeliveryUncertain,
  DeliveredUnverified,
  DeliveredVerified,
};

enum class RetryDisposition : std::uint8_t { Unknown, Safe, Unsafe };

std::string_view delivery_name(DispatchDisposition delivery);
std::string_view retry_name(RetryDisposition retry);
// Every name in enum order.
std::span<const std::string_view> delivery_names();
std::span<const std::string_view> retry_names();
// Only an operation that certainly did not reach its target is safe to repeat.
RetryDisposition retry_for(DispatchDisposition delivery);

}  // namespace tendril
