#pragma once
// The surface reads: attribute reads whose failure ends the caller's read with the failure,
// while an attribute the element does not expose is nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

struct SurfaceReader {
  dt::Accessibility& ax;
  Instant until;

  AdapterResult<std::optional<dt::AxValue>> read(const dt::AxRef& e, std::string_view name) const;
  AdapterResult<std::optional<std::string>> text(const dt::AxRef& e, std::string_view name) const;
  AdapterResult<bool> yes(const dt::AxRef& e, std::string_view name) const;
  AdapterResult<bool> has_role(const dt::AxRef& e, std::string_view role) const;
  AdapterResult<std::optional<dt::AxRef>> element(const dt::AxRef& e, std::string_view name) const;
  AdapterResult<std::vector<dt::AxRef>> elements(const dt::AxRef& e, std::string_view name) const;
  // "AXTitle", else "AXDescription"; an empty title is a title.
  AdapterResult<std::optional<std::string>> title(const dt::AxRef& e) const;
};

// A boolean attribute: none when it holds another type; a failed read is an error.
AdapterResult<std::optional<bool>> read_bool(dt::Accessibility& ax, const dt::AxRef& e,
                                             std::string_view name, Instant until);
// The elements of an array attribute, none for a read that fails.
std::vector<dt::AxRef> element_list(dt::Accessibility& ax, const dt::AxRef& e,
                                    std::string_view name, Instant until);

}  // namespace tendril::macos
