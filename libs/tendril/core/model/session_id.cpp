#include "tendril/core/model/session_id.hpp"

#include <algorithm>

namespace tendril {

bool is_valid_session_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

AdapterResult<void> validate_session_id(std::string_view id) {
  if (is_valid_session_id(id)) return {};
  return std::unexpected(not_delivered(with_suggestion(
      adapter_error(ErrorCode::InvalidArgs,
                    "Session id must be 1-64 chars using letters, numbers, '-' or '_'"),
      "Use a short filesystem-safe session id such as run_1 or agent-a.")));
}

}  // namespace tendril
