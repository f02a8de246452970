#pragma once

#include <expected>
#include <string>

namespace pelto::framework {

// Every failing framework request reports one text.
template <class T = void>
using Result = std::expected<T, std::string>;

}  // namespace pelto::framework
