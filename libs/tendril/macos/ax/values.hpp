#pragma once
// Attribute values as the adapter takes them apart: elements, texts and the text form of a
// value.

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/faces/accessibility.hpp"

namespace tendril::macos {

std::optional<pelto::desktop::AxRef> as_element(const pelto::desktop::AxValue& v);
std::optional<std::string> as_text(const pelto::desktop::AxValue& v);
// Texts as they are, booleans as "true" and "false", numbers in their shortest form.
std::string value_text(const pelto::desktop::AxValue& v);

}  // namespace tendril::macos
