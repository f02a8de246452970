#pragma once
// Shared by the harnesses that read workbook packages: a ZIP package written from its entries,
// and what a conversion may answer besides success.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/libzip.hpp"

namespace pelto::fuzz {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries are stored as given, so a mutation of a part reaches its reader rather than the
// archive's checksums.
inline void write_package(const std::filesystem::path& path, const Entries& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) fail("cannot create the package");
  for (const auto& [name, data] : entries) {
    zip_source_t* source = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!source || zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      fail("cannot add a part to the package");
    }
  }
  if (zip_close(z) != 0) fail("cannot write the package");
}

inline constexpr std::string_view kSheetNs =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

inline constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/></Types>)";

// A relationship of the officeDocument kind `type` ("worksheet", "drawing", ...).
inline std::string relationship(std::string_view id, std::string_view type, std::string_view target,
                                std::string_view mode = {}) {
  std::string out = "<Relationship Id=\"" + std::string(id) +
                    "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/" +
                    std::string(type) + "\" Target=\"" + std::string(target) + "\"";
  if (!mode.empty()) out += " TargetMode=\"" + std::string(mode) + "\"";
  return out + "/>";
}

// A relationships part holding the given relationships.
inline std::string relationships(std::string_view inner) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
         std::string(inner) + "</Relationships>";
}

// Every entry of a checked-in package, with its bytes.
inline Entries package_entries(const std::filesystem::path& path) {
  Entries out;
  auto archive = xlsx_engine::Archive::open(path);
  if (!archive) fail("a fixture package cannot be opened");
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->open_index(i);
    if (!entry) continue;
    std::string bytes;
    char buffer[4096];
    while (true) {
      auto n = entry->read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      bytes.append(buffer, *n);
    }
    out.emplace_back(*archive->entry_name(i), std::move(bytes));
  }
  return out;
}

// The failures convert_workbook may give for a damaged source: the driver's own texts, those
// of the reader the content sniffing hands a file to (SpreadsheetML 2003, whose text can turn
// up in any damaged file), and a sheet's limit errors.
inline bool is_conversion_refusal(std::string_view m) {
  return m.starts_with("Unable to read the workbook: ") || m.starts_with("Sheet ") ||
         m == "The workbook has no sheets." || m.starts_with("The XML spreadsheet ") ||
         m.starts_with("This is not an XML spreadsheet") ||
         m.starts_with("This file is not a workbook container") ||
         m == "stream did not contain valid UTF-8";
}

// Converts `source` and checks what the driver promises: a refusal is one of its texts and
// leaves no target, a success leaves one.
template <class Convert>
void check_conversion(const std::filesystem::path& target, Convert&& convert) {
  std::error_code ec;
  std::filesystem::remove(target, ec);
  auto result = convert();
  if (!result) {
    if (!is_conversion_refusal(result.error().message)) fail(result.error().message);
    if (std::filesystem::exists(target)) fail("a failed conversion left a target");
  } else if (!std::filesystem::exists(target)) {
    fail("a conversion reported written left no target");
  }
}

}  // namespace pelto::fuzz
