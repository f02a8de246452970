#include "tendril/macos/ax/typed_reads.hpp"

#include "tendril/macos/ax/errors.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;

namespace {

// A raw copy as every typed read takes it: the value to type, absent, or the failure code.
AxReadResult<AxValue> classify(AxCopy copy) {
  if (in_absent_set(copy.code)) return std::optional<AxValue>{};
  if (copy.code != dt::kAXErrorSuccess) return std::unexpected(copy.code);
  if (copy.value.is_null()) return std::optional<AxValue>{};
  return std::optional<AxValue>(std::move(copy.value));
}

AxReadResult<BoundedText> bounded_text(AxCopy copy, NodeReadBudget& budget) {
  auto value = classify(std::move(copy));
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<BoundedText>{};
  const auto* string = std::get_if<std::u16string>(&(*value)->v);
  if (!string) return std::unexpected(AX_READ_WRONG_TYPE);
  auto text = read_bounded_cf_string(*string, budget);
  if (!text) return std::unexpected(AX_READ_WRONG_TYPE);
  return std::optional<BoundedText>(std::move(*text));
}

// A text read with a fresh default budget, which must hold it whole.
AxReadResult<std::string> whole_text(AxCopy copy) {
  NodeReadBudget budget;
  auto text = bounded_text(std::move(copy), budget);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::string>{};
  if (!(*text)->complete) return std::unexpected(AX_READ_OVER_LIMIT);
  return std::optional<std::string>(std::move((*text)->text));
}

// A value of one type (a boolean, an element), else AX_READ_WRONG_TYPE.
template <class T>
AxReadResult<T> typed(AxCopy copy) {
  auto value = classify(std::move(copy));
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<T>{};
  const T* held = std::get_if<T>(&(*value)->v);
  if (!held) return std::unexpected(AX_READ_WRONG_TYPE);
  return std::optional<T>(*held);
}

}  // namespace

AxReadResult<bool> read_ax_bool_by_name(dt::Accessibility& ax, const AxRef& e,
                                        std::string_view name, const Deadline& deadline) {
  return typed<bool>(copy_ax_attribute_within_deadline(ax, e, name, deadline));
}

AdapterResult<bool> read_ax_bool_attribute(dt::Accessibility& ax, const AxRef& e,
                                           std::string_view name, const Deadline& deadline) {
  if (auto armed = set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  auto value = read_ax_bool_by_name(ax, e, name, deadline);
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  if (!value) return std::unexpected(ax_read_error("verify focus", value.error()));
  return value->value_or(false);
}

AxReadResult<AxRef> read_element_attribute(dt::Accessibility& ax, const AxRef& e,
                                           std::string_view name, const Deadline& deadline) {
  return typed<AxRef>(copy_ax_attribute_within_deadline(ax, e, name, deadline));
}

AxReadResult<std::string> read_ax_string_attribute(dt::Accessibility& ax, const AxRef& e,
                                                   std::string_view name,
                                                   const Deadline& deadline) {
  return whole_text(copy_ax_attribute_within_deadline(ax, e, name, deadline));
}

AxReadResult<std::vector<AxRef>> read_ax_element_array(dt::Accessibility& ax, const AxRef& e,
                                                       std::string_view name,
                                                       std::int64_t max_count,
                                                       const Deadline& deadline) {
  if (auto armed = set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Read); !armed)
    return std::unexpected(arming_error_ax_code(armed.error()));
  dt::AxArray array;
  const AxError err = ax.copy_attribute_values(e, name, 0, max_count, array);
  if (in_absent_set(err)) return std::optional<std::vector<AxRef>>{};
  if (err != dt::kAXErrorSuccess) return std::unexpected(err);
  std::vector<AxRef> elements;
  elements.reserve(array.items.size());
  for (auto& item : array.items) {
    auto* element = std::get_if<AxRef>(&item.v);
    // Those taken so far are released with the list.
    if (!element) return std::unexpected(AX_READ_WRONG_TYPE);
    elements.push_back(std::move(*element));
  }
  return std::optional<std::vector<AxRef>>(std::move(elements));
}

AxReadResult<BoundedText> read_string_attribute_with_budget(dt::Accessibility& ax, const AxRef& e,
                                                            std::string_view name, Instant until,
                                                            NodeReadBudget& budget) {
  return bounded_text(copy_ax_attribute_until(ax, e, name, until), budget);
}

AxReadResult<std::string> read_string_attribute(dt::Accessibility& ax, const AxRef& e,
                                                std::string_view name, Instant until) {
  return whole_text(copy_ax_attribute_until(ax, e, name, until));
}

}  // namespace tendril::macos
