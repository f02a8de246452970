#pragma once
// The native handles the adapter hands out: each holds one retained accessibility element.

#include <string_view>

#include "platform/desktop/faces/accessibility.hpp"
#include "tendril/core/model/native_handle.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril::macos {

NativeHandle to_handle(pelto::desktop::AxRef ref);
// The element a handle of this adapter holds; none for a handle it did not make.
const pelto::desktop::AxRef* element_of(const NativeHandle& handle);
// The element of a handle; INVALID_ARGS, saying whether the handle was empty, when it holds none
// of this adapter's elements.
AdapterResult<const pelto::desktop::AxRef*> require_element(const NativeHandle& handle);

}  // namespace tendril::macos
