#include "tendril/macos/ax/element_handle.hpp"

#include <memory>

namespace tendril::macos {

namespace {

constexpr int kElementKindTag = 0;
constexpr const void* kElementKind = &kElementKindTag;

}  // namespace

NativeHandle to_handle(pelto::desktop::AxRef ref) {
  return NativeHandle{std::make_shared<const pelto::desktop::AxRef>(std::move(ref)), kElementKind};
}

const pelto::desktop::AxRef* element_of(const NativeHandle& handle) {
  if (handle.kind != kElementKind || !handle.object) return nullptr;
  return static_cast<const pelto::desktop::AxRef*>(handle.object.get());
}

AdapterResult<const pelto::desktop::AxRef*> require_element(const NativeHandle& handle) {
  if (const auto* e = element_of(handle)) return e;
  return std::unexpected(stale_ref_error("The element handle is null or no longer valid"));
}

}  // namespace tendril::macos
