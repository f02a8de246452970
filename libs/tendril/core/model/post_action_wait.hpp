#pragma once
// A command's optional wait after it acted: until a selector appears, or until it is gone.

#include <cstdint>
#include <string>

namespace tendril {

struct PostActionWait {
  std::string selector;  // "role:text", either part may be empty but not both
  std::uint64_t timeout_ms = 0;
  bool expect_absent = false;
};

}  // namespace tendril
