#pragma once
// Element tokens: the private remote-token calls turn an element into bytes that name it across
// processes and back. They are looked up by name once per process (both, or neither is used);
// without them no token is made and nothing fails.

#include <optional>
#include <string>

#include "platform/desktop/faces/accessibility.hpp"

namespace tendril::macos {

// Whether both private calls were found: the first ask looks them up among the loaded images,
// then in the ApplicationServices framework; later asks read the stored answer.
bool remote_token_calls(pelto::desktop::Accessibility& ax);

// "axtok1:" and the element's token in lower-case hexadecimal; none without the private calls,
// for a null element, or when the call answers nothing.
std::optional<std::string> element_token(pelto::desktop::Accessibility& ax,
                                         const pelto::desktop::AxRef& element);

}  // namespace tendril::macos
