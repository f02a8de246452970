#pragma once
// What a process looks up once, such as whether a private symbol is there, kept per platform:
// a process has one platform, and a few slots keep that true for programs that stand up several
// (each its own process's). Concurrent first callers wait for the one lookup.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/desktop/faces/accessibility.hpp"

namespace tendril::macos {

class OncePerPlatform {
 public:
  bool get(pelto::desktop::Accessibility& ax, const std::function<bool()>& look_up);

 private:
  struct Resolved {
    std::uint64_t platform = 0;
    bool found = false;
  };
  std::mutex mu_;
  std::array<Resolved, 8> resolved_{};
  std::size_t next_slot_ = 0;
};

}  // namespace tendril::macos
