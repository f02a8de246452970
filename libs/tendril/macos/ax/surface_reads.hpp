#pragma once
// The surface reads: the attributes of application and window elements read before any tree
// is observed, each held against the caller's surface deadline before and after the call and
// failing as a surface read error that names the attribute. Array attributes are read in
// pages (a count, the values, a second count), so that an array that changes under the reader
// is recognised and read again.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/macos/ax/accessors.hpp"

namespace tendril::macos {

// TIMEOUT "Accessibility surface resolution exceeded its absolute deadline" once it passed.
AdapterResult<void> check_surface_deadline(Instant until);
// The deadline check, then the read time-out armed on the element.
AdapterResult<void> arm_surface_read_deadline(dt::Accessibility& ax, const dt::AxRef& e,
                                              Instant until);

AdapterResult<std::optional<dt::AxRef>> read_surface_attribute(dt::Accessibility& ax,
                                                               const dt::AxRef& e,
                                                               std::string_view name,
                                                               Instant until);
AdapterResult<std::optional<std::string>> read_surface_string_attribute(dt::Accessibility& ax,
                                                                        const dt::AxRef& e,
                                                                        std::string_view name,
                                                                        Instant until);
AdapterResult<std::optional<bool>> read_surface_bool_attribute(dt::Accessibility& ax,
                                                               const dt::AxRef& e,
                                                               std::string_view name,
                                                               Instant until);

inline constexpr std::int64_t kSurfacePageSize = 4096;

enum class PageOutcome : std::uint8_t { Read = 0, Absent = 1, Unread = 2 };

// One page of an array attribute. It never fails: trouble shows in its outcome, completeness
// and health.
struct ArrayPage {
  std::vector<dt::AxRef> elements;
  ArrayReadHealth health;
  std::uint64_t total_count = 0;
  bool complete = false;
  PageOutcome outcome = PageOutcome::Unread;
};
// The count read of a page may take half of what is left, or 25 ms when only the count is
// wanted, so that the values and the second count keep time of their own.
Instant page_count_deadline(std::int64_t max_count, Instant until);
ArrayPage read_array_attribute_page(dt::Accessibility& ax, const dt::AxRef& e,
                                    std::string_view name, std::int64_t max_count, Instant until);
// The same with the count read bounded by `count_until`.
ArrayPage read_array_page_counted_by(dt::Accessibility& ax, const dt::AxRef& e,
                                     std::string_view name, std::int64_t max_count, Instant until,
                                     Instant count_until);

// Every element of an array attribute (none when the element lacks it), read in at most three
// pages until one holds still; an array of more than 4,096 entries fails.
AdapterResult<std::vector<dt::AxRef>> read_surface_array(dt::Accessibility& ax, const dt::AxRef& e,
                                                         std::string_view name, Instant until);
// The same, telling an attribute the element lacks (none) from an empty one.
AdapterResult<std::optional<std::vector<dt::AxRef>>> read_surface_array_if_present(
    dt::Accessibility& ax, const dt::AxRef& e, std::string_view name, Instant until);

// The application's "AXFocusedWindow".
AdapterResult<std::optional<dt::AxRef>> read_focused_window(dt::Accessibility& ax, pid_t pid,
                                                            Instant until);

// The surface reads under one surface deadline, for callers that make many.
struct SurfaceReader {
  dt::Accessibility& ax;
  Instant until;

  AdapterResult<std::optional<std::string>> text(const dt::AxRef& e, std::string_view name) const {
    return read_surface_string_attribute(ax, e, name, until);
  }
  // A boolean attribute that reads true; absent is no.
  AdapterResult<bool> yes(const dt::AxRef& e, std::string_view name) const;
  AdapterResult<bool> has_role(const dt::AxRef& e, std::string_view role) const;
  AdapterResult<std::optional<dt::AxRef>> element(const dt::AxRef& e, std::string_view name) const {
    return read_surface_attribute(ax, e, name, until);
  }
  AdapterResult<std::vector<dt::AxRef>> elements(const dt::AxRef& e, std::string_view name) const {
    return read_surface_array(ax, e, name, until);
  }
  // "AXTitle", else "AXDescription"; an empty title is a title.
  AdapterResult<std::optional<std::string>> title(const dt::AxRef& e) const;
};

// The elements of an array attribute read leniently, one page: none for a read that fails.
std::vector<dt::AxRef> element_list(dt::Accessibility& ax, const dt::AxRef& e,
                                    std::string_view name, Instant until);

}  // namespace tendril::macos
