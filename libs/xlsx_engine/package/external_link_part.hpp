#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace xlsx_engine {

// One external link of a package, in discovery order.
struct ExternalLinkPart {
  std::uint64_t index = 0;
  std::string raw_target;
  std::vector<std::string> sheet_names;
  std::optional<std::filesystem::path> resolved_path;  // the linked workbook
};

}  // namespace xlsx_engine
