#pragma once
// The one rule for the ids that name a session or an agent: they become folder names below the
// state root and are checked before anything is stored or sent under them.

#include <string_view>

#include "tendril/core/response/error.hpp"

namespace tendril {

// 1 to 64 ASCII letters, digits, "-" and "_": the rule of session ids and agent ids.
bool is_valid_session_id(std::string_view id);
AdapterResult<void> validate_session_id(std::string_view id);

}  // namespace tendril
