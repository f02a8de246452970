#pragma once
// The type-erased native element that observed nodes and references carry. The kind tag
// names the adapter type that made it, so an adapter can refuse a handle it did not make.

#include <memory>

namespace tendril {

struct NativeHandle {
  std::shared_ptr<const void> object;
  const void* kind = nullptr;
};

}  // namespace tendril
