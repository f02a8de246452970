// The multiple-values call of the simulated desktop's accessibility face. A "multiple" script
// fails or stalls the whole call, and its "extra_count" lengthens the answer with nulls or,
// negative, shortens it; a "copy" script of one attribute puts its error in that value's place.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/desktop/simulated/simulated_desktop.hpp"

namespace pelto::desktop {

AxError SimulatedDesktop::copy_multiple_attribute_values(const AxRef& element,
                                                         const AxArray& attributes,
                                                         std::uint32_t options, AxArray& out) {
  std::vector<std::string> names;
  std::string logged;
  for (const auto& a : attributes.items) {
    const auto* name = std::get_if<std::u16string>(&a.v);
    if (!name) return kAXErrorIllegalArgument;
    names.push_back(from_utf16(*name));
    logged += (logged.empty() ? "" : ",") + names.back();
  }
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  int extra = 0;
  if (AxError err = begin_call(lock, element, "multiple", logged, &e, &extra)) return err;
  out.items.clear();
  for (const auto& name : names) {
    AxError err = scripted_copy_error(element.id(), name);
    std::optional<AxValue> value;
    if (err == kAXErrorSuccess) {
      value = read_attribute(*e, name);
      if (!value) err = kAXErrorNoValue;
    }
    if (err == kAXErrorSuccess) {
      out.items.push_back(std::move(*value));
      continue;
    }
    if (options & kAXCopyMultipleAttributeOptionStopOnError) {
      out.items.clear();
      return err;
    }
    out.items.push_back({AxErrorValue{err}});
  }
  if (extra < 0) {
    out.items.resize(out.items.size() - std::min<std::size_t>(out.items.size(), -extra));
  } else {
    out.items.resize(out.items.size() + static_cast<std::size_t>(extra));
  }
  return kAXErrorSuccess;
}

}  // namespace pelto::desktop
