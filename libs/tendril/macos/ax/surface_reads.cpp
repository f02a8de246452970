#include "tendril/macos/ax/surface_reads.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/typed_reads.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

namespace {

constexpr Duration kCountOnlyBudget{0, 25'000'000};
constexpr Duration kBetweenPages{0, 1'000'000};
constexpr int kMaxPages = 3;

AdapterError surface_deadline_error() {
  return with_suggestion(
      adapter_error(ErrorCode::Timeout,
                    "Accessibility surface resolution exceeded its absolute deadline"),
      "The target application may be busy or unresponsive");
}

// One single-value surface read: armed and checked against the deadline around the typed
// accessor, whose failure becomes the surface read error.
template <class T, class Read>
AdapterResult<std::optional<T>> surface_read(dt::Accessibility& ax, const AxRef& e,
                                             std::string_view name, Instant until, Read&& read) {
  if (auto armed = arm_surface_read_deadline(ax, e, until); !armed)
    return std::unexpected(std::move(armed.error()));
  AxReadResult<T> value = read();
  if (!value && value.error() == dt::kAXErrorAPIDisabled)
    return std::unexpected(surface_read_error(name, dt::kAXErrorAPIDisabled));
  if (auto in_time = check_surface_deadline(until); !in_time)
    return std::unexpected(std::move(in_time.error()));
  if (!value) return std::unexpected(surface_read_error(name, value.error()));
  return std::move(*value);
}

// What the pages of one whole-array read add up to.
struct PageSums {
  std::uint64_t cannot_complete = 0, native_read_failures = 0, deadline_exhausted = 0;
  bool count_changed = false;

  void add(const ArrayReadHealth& h) {
    cannot_complete += h.cannot_complete;
    native_read_failures += h.native_read_failures;
  }
};

AdapterError incomplete_array_error(std::string_view name, const ArrayPage& last,
                                    const PageSums& sums) {
  const bool retryable = !last.complete && last.total_count <= kSurfacePageSize &&
                         (sums.count_changed || sums.cannot_complete > 0);
  return with_details(
      adapter_error(ErrorCode::AppUnresponsive,
                    fmt::format("Accessibility surface read was incomplete for {}", name)),
      json{
          {"attribute", name},
          {"ax_error", sums.cannot_complete > 0 ? json(dt::kAXErrorCannotComplete) : json(nullptr)},
          {"complete", false},
          {"count_changed", sums.count_changed},
          {"kind", "surface_array_incomplete"},
          {"loaded_count", last.elements.size()},
          {"read_health",
           {{"cannot_complete", sums.cannot_complete},
            {"deadline_exhausted", sums.deadline_exhausted},
            {"native_read_failures", sums.native_read_failures}}},
          {"retryable", retryable},
          {"total_count", last.total_count}});
}

}  // namespace

AdapterResult<void> check_surface_deadline(Instant until) {
  if (exhausted(until)) return std::unexpected(surface_deadline_error());
  return {};
}

AdapterResult<void> arm_surface_read_deadline(dt::Accessibility& ax, const AxRef& e,
                                              Instant until) {
  if (exhausted(until)) return std::unexpected(surface_deadline_error());
  auto armed = arm_ax_messaging_timeout(ax, e, until);
  if (!armed) return std::unexpected(std::move(armed.error()));
  return {};
}

AdapterResult<std::optional<AxRef>> read_surface_attribute(dt::Accessibility& ax, const AxRef& e,
                                                           std::string_view name, Instant until) {
  return surface_read<AxRef>(ax, e, name, until,
                             [&] { return read_element_until(ax, e, name, until); });
}

AdapterResult<std::optional<std::string>> read_surface_string_attribute(dt::Accessibility& ax,
                                                                        const AxRef& e,
                                                                        std::string_view name,
                                                                        Instant until) {
  return surface_read<std::string>(ax, e, name, until,
                                   [&] { return read_string_attribute(ax, e, name, until); });
}

AdapterResult<std::optional<bool>> read_surface_bool_attribute(dt::Accessibility& ax,
                                                               const AxRef& e,
                                                               std::string_view name,
                                                               Instant until) {
  return surface_read<bool>(ax, e, name, until,
                            [&] { return read_bool_until(ax, e, name, until); });
}

Instant page_count_deadline(std::int64_t max_count, Instant until) {
  const Instant now = monotonic_now();
  const Duration left = saturating_sub(until, now);
  const Duration budget = max_count == 0 ? kCountOnlyBudget : from_ns(to_ns(left) / 2);
  const auto at = checked_add(now, budget);
  if (!at || until < *at) return until;
  return *at;
}

ArrayPage read_array_attribute_page(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                                    std::int64_t max_count, Instant until) {
  return read_array_page_counted_by(ax, e, name, max_count, until,
                                    page_count_deadline(max_count, until));
}

ArrayPage read_array_page_counted_by(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                                     std::int64_t max_count, Instant until, Instant count_until) {
  ArrayPage page;
  ArrayReadHealth& health = page.health;
  if (array_budget_exhausted(until, health)) return page;
  ++health.reads;
  auto count = read_attribute_count(ax, e, name, count_until);
  if (!count) {
    const AxError code = count.error();
    if (code == dt::kAXErrorNoValue || code == dt::kAXErrorAttributeUnsupported) {
      page.outcome = PageOutcome::Absent;
      page.complete = true;
      return page;
    }
    record_read_failure(health, code);
    if (max_count == 0) return page;
    UncountedElements read = read_elements_uncounted(ax, e, name, max_count, until, health);
    if (read.unread) return page;
    page.outcome = PageOutcome::Read;
    page.elements = std::move(read.elements);
    page.total_count = read.total;
    page.complete = read.complete;
    return page;
  }
  page.outcome = PageOutcome::Read;
  page.total_count = static_cast<std::uint64_t>(*count);
  const std::int64_t wanted = std::min(max_count, *count);
  bool values_read = true;
  if (auto read = read_element_chunks(ax, e, name, wanted, until, health, page.elements); !read) {
    record_read_failure(health, read.error());
    values_read = false;
  }
  auto again = read_attribute_count_budgeted(ax, e, name, until, health);
  if (!again) {
    record_read_failure(health, again.error());
  } else if (*again == *count) {
    page.complete = values_read && static_cast<std::int64_t>(page.elements.size()) == wanted;
  } else {
    health.count_changed = true;
    truncate_elements(page.elements, static_cast<std::size_t>(*again));
    page.total_count = static_cast<std::uint64_t>(*again);
  }
  return page;
}

AdapterResult<std::optional<std::vector<AxRef>>> read_surface_array_if_present(
    dt::Accessibility& ax, const AxRef& e, std::string_view name, Instant until) {
  PageSums sums;
  ArrayPage page;
  for (int attempt = 1;; ++attempt) {
    page = read_array_attribute_page(ax, e, name, kSurfacePageSize, until);
    if (page.outcome != PageOutcome::Read) page.elements.clear();
    sums.count_changed |= page.health.count_changed;
    sums.deadline_exhausted = std::max(sums.deadline_exhausted, page.health.deadline_exhausted);
    const bool stop = page.complete || page.health.invalid_element_seen ||
                      page.health.api_disabled_seen || attempt == kMaxPages;
    if (!stop) {
      sums.add(page.health);
      if (!exhausted(until)) {
        page.elements.clear();
        pause_within(until, kBetweenPages);
        continue;
      }
      if (auto ok = check_surface_deadline(until); !ok)
        return std::unexpected(std::move(ok.error()));
      break;
    }
    if (page.health.api_disabled_seen)
      return std::unexpected(surface_read_error(name, dt::kAXErrorAPIDisabled));
    if (auto ok = check_surface_deadline(until); !ok) return std::unexpected(std::move(ok.error()));
    if (page.health.invalid_element_seen)
      return std::unexpected(surface_read_error(name, dt::kAXErrorInvalidUIElement));
    sums.add(page.health);
    break;
  }
  if (!page.complete || page.elements.size() < page.total_count)
    return std::unexpected(incomplete_array_error(name, page, sums));
  if (page.outcome == PageOutcome::Absent) return std::optional<std::vector<AxRef>>{};
  return std::optional<std::vector<AxRef>>(std::move(page.elements));
}

AdapterResult<std::vector<AxRef>> read_surface_array(dt::Accessibility& ax, const AxRef& e,
                                                     std::string_view name, Instant until) {
  auto read = read_surface_array_if_present(ax, e, name, until);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::vector<AxRef>{};
  return std::move(**read);
}

AdapterResult<std::optional<AxRef>> read_focused_window(dt::Accessibility& ax, pid_t pid,
                                                        Instant until) {
  return read_surface_attribute(ax, ax.create_application(pid), "AXFocusedWindow", until);
}

AdapterResult<bool> SurfaceReader::yes(const AxRef& e, std::string_view name) const {
  auto b = read_surface_bool_attribute(ax, e, name, until);
  if (!b) return std::unexpected(std::move(b.error()));
  return b->value_or(false);
}

AdapterResult<bool> SurfaceReader::has_role(const AxRef& e, std::string_view role) const {
  auto r = text(e, "AXRole");
  if (!r) return std::unexpected(std::move(r.error()));
  return *r == role;
}

AdapterResult<std::optional<std::string>> SurfaceReader::title(const AxRef& e) const {
  auto t = text(e, "AXTitle");
  if (!t || *t) return t;
  return text(e, "AXDescription");
}

std::vector<AxRef> element_list(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                                Instant until) {
  ArrayPage page = read_array_attribute_page(ax, e, name, kSurfacePageSize, until);
  if (page.outcome != PageOutcome::Read) return {};
  return std::move(page.elements);
}

}  // namespace tendril::macos
