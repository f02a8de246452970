#include "tendril/core/response/disposition.hpp"

#include <array>

namespace tendril {
namespace {

constexpr std::array<std::string_view, 5> kDeliveryNames = {
    "unknown", "not_delivered", "delivery_uncertain", "delivered_unverified", "delivered_verified"};
constexpr std::array<std::string_view, 3> kRetryNames = {"unknown", "safe", "unsafe"};

}  // namespace

std::string_view delivery_name(DispatchDisposition delivery) {
  return kDeliveryNames[static_cast<std::size_t>(delivery)];
}

std::string_view retry_name(RetryDisposition retry) {
  return kRetryNames[static_cast<std::size_t>(retry)];
}

std::span<const std::string_view> delivery_names() { return kDeliveryNames; }

std::span<const std::string_view> retry_names() { return kRetryNames; }

RetryDisposition retry_for(DispatchDisposition delivery) {
  switch (delivery) {
    case DispatchDisposition::Unknown:
      return RetryDisposition::Unknown;
    case DispatchDisposition::NotDelivered:
      return RetryDisposition::Safe;
    default:
      return RetryDisposition::Unsafe;
  }
}

}  // namespace tendril
