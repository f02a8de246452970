#include "tendril/macos/ax/surface_reads.hpp"

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/values.hpp"

namespace tendril::macos {

using dt::AxRef;
using dt::AxValue;

AdapterResult<std::optional<AxValue>> SurfaceReader::read(const AxRef& e,
                                                          std::string_view name) const {
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  Read r = copy_until(ax, e, name, until);
  if (r.code != 0) return std::unexpected(surface_read_error(name, r.code));
  if (r.absent) return std::optional<AxValue>();
  return std::optional<AxValue>(std::move(r.value));
}

AdapterResult<std::optional<std::string>> SurfaceReader::text(const AxRef& e,
                                                              std::string_view name) const {
  auto v = read(e, name);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v ? as_text(**v) : std::nullopt;
}

AdapterResult<bool> SurfaceReader::yes(const AxRef& e, std::string_view name) const {
  auto v = read(e, name);
  if (!v) return std::unexpected(std::move(v.error()));
  const bool* b = *v ? std::get_if<bool>(&(*v)->v) : nullptr;
  return b && *b;
}

AdapterResult<bool> SurfaceReader::has_role(const AxRef& e, std::string_view role) const {
  auto r = text(e, "AXRole");
  if (!r) return std::unexpected(std::move(r.error()));
  return *r == role;
}

AdapterResult<std::optional<AxRef>> SurfaceReader::element(const AxRef& e,
                                                           std::string_view name) const {
  auto v = read(e, name);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v ? as_element(**v) : std::nullopt;
}

AdapterResult<std::vector<AxRef>> SurfaceReader::elements(const AxRef& e,
                                                          std::string_view name) const {
  auto v = read(e, name);
  if (!v) return std::unexpected(std::move(v.error()));
  std::vector<AxRef> out;
  if (const auto* array = *v ? std::get_if<dt::AxArray>(&(*v)->v) : nullptr) {
    for (const auto& item : array->items) {
      if (auto el = as_element(item)) out.push_back(std::move(*el));
    }
  }
  return out;
}

AdapterResult<std::optional<std::string>> SurfaceReader::title(const AxRef& e) const {
  auto t = text(e, "AXTitle");
  if (!t || *t) return t;
  return text(e, "AXDescription");
}

AdapterResult<std::optional<bool>> read_bool(dt::Accessibility& ax, const AxRef& e,
                                             std::string_view name, Instant until) {
  Read r = copy_until(ax, e, name, until);
  if (r.code != 0) return std::unexpected(surface_read_error(name, r.code));
  if (const auto* b = std::get_if<bool>(&r.value.v)) return std::optional<bool>(*b);
  return std::optional<bool>{};
}

std::vector<AxRef> element_list(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                                Instant until) {
  std::vector<AxRef> out;
  Read list = copy_until(ax, e, name, until);
  if (const auto* array = std::get_if<dt::AxArray>(&list.value.v)) {
    for (const auto& item : array->items) {
      if (auto el = as_element(item)) out.push_back(std::move(*el));
    }
  }
  return out;
}

}  // namespace tendril::macos
