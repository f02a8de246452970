#pragma once
// Format codes of the built-in number format ids, with the locale-dependent
// date and time ids (27-36, 50-58) and the request's short date format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xlsx_engine {

// The code of a built-in id without custom formats; none for ids that have
// no built-in code (23-26, 63-66, 82 and above).
std::optional<std::string> builtin_number_format(std::uint32_t id, std::string_view locale,
                                                 const std::optional<std::string>& short_date);

}  // namespace xlsx_engine
