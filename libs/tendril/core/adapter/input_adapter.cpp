#include "tendril/core/adapter/input_adapter.hpp"

namespace tendril {

AdapterResult<std::unique_ptr<DisplayInput>> InputAdapter::open_display_input() const {
  return std::unexpected(platform_unsupported_error("open_display_input"));
}

AdapterResult<UserInputState> InputAdapter::user_input_state() const {
  return std::unexpected(platform_unsupported_error("user_input_state"));
}

AdapterResult<std::shared_ptr<GeneralPasteboard>> InputAdapter::general_pasteboard() const {
  return std::unexpected(platform_unsupported_error("general_pasteboard"));
}

}  // namespace tendril
