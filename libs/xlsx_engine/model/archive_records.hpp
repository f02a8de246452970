#pragma once
// Records of the package, external-link and recalculation results.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace xlsx_engine {

struct ManifestEntry {
  std::string name;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
};

struct ExternalLinkInfo {
  std::uint64_t index = 0;
  std::string raw_target;
  std::vector<std::string> sheet_names;
  std::optional<std::string> source;  // resolved path of the linked workbook
  bool reachable = false;             // a file exists at source
};

// Written as "number", "text", "boolean", "error"; any other kind is null.
enum class ValueKind { Number, Text, Boolean, Error, Other };

struct RecalcCell {
  std::string sheet;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::string formatted;
  std::optional<double> number;
  std::optional<bool> boolean;
  bool is_error = false;
  bool is_formula = false;
};

void to_json(nlohmann::json& j, const ManifestEntry& v);
void to_json(nlohmann::json& j, const ExternalLinkInfo& v);
void to_json(nlohmann::json& j, const ValueKind& v);
void to_json(nlohmann::json& j, const RecalcCell& v);

}  // namespace xlsx_engine
