#include "tendril/macos/ax/element_handle.hpp"

#include <memory>
#include <nlohmann/json.hpp>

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
  return std::unexpected(
      with_details(adapter_error(ErrorCode::InvalidArgs,
                                 "Native handle does not contain a macOS accessibility element"),
                   nlohmann::json{{"kind", "invalid_native_handle"},
                                  {"platform", "macos"},
                                  {"empty", handle.object == nullptr}}));
}

}  // namespace tendril::macos
