#include "tendril/macos/system/process/guarded_read.hpp"

namespace tendril::macos {

bool reacquire_vanished_root(AdapterError& e, bool& reacquired) {
  if (!is_invalid_element_error(e)) return false;
  if (!reacquired) {
    reacquired = true;
    return true;
  }
  e.code = ErrorCode::AppUnresponsive;
  e = add_details(
      std::move(e),
      nlohmann::json{{"complete", false}, {"menu_root_reacquired", true}, {"retryable", false}});
  return false;
}

}  // namespace tendril::macos
