#pragma once
// Test-only: BIFF8 records written at test time and the compound file that holds them.

#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/xlsx_engine/convert/compound_file_writer.hpp"

namespace xlsx_engine::xls_test_book {

inline std::string le16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
inline std::string f64(double v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}
inline std::string rec(std::uint16_t type, const std::string& payload) {
  return le16(type) + le16(static_cast<std::uint32_t>(payload.size())) + payload;
}
inline std::string bof(std::uint16_t kind) {
  return rec(0x0809, le16(0x0600) + le16(kind) + std::string(12, '\0'));
}
inline std::string eof() { return rec(0x000A, ""); }
// A BIFF8 string body: option byte, then 8-bit characters.
inline std::string str8(std::string_view text) { return std::string("\0", 1) + std::string(text); }
inline std::string cell(std::uint16_t row, std::uint16_t col, std::uint16_t xf) {
  return le16(row) + le16(col) + le16(xf);
}
inline std::string xf(std::uint16_t font, std::uint16_t fmt, bool style,
                      std::string tail = std::string(14, '\0')) {
  return le16(font) + le16(fmt) + std::string(1, style ? '\x05' : '\x01') + std::string(1, '\0') +
         tail;
}

struct SheetSpec {
  std::string name;
  std::string records;  // between BOF and EOF
  std::uint8_t kind = 0;
};

// A workbook stream: globals (given records, then the sheet list) and each sheet's substream.
inline std::string workbook_stream(const std::string& globals,
                                   const std::vector<SheetSpec>& sheets) {
  std::string head = bof(0x0005) + globals;
  std::vector<std::size_t> patch;
  std::string list;
  for (const auto& s : sheets) {
    patch.push_back(head.size() + list.size() + 4);
    list += rec(0x0085, le32(0) + std::string(1, '\0') + std::string(1, static_cast<char>(s.kind)) +
                            std::string(1, static_cast<char>(s.name.size())) + str8(s.name));
  }
  std::string stream = head + list + eof();
  for (std::size_t k = 0; k < sheets.size(); ++k) {
    const auto pos = le32(static_cast<std::uint32_t>(stream.size()));
    stream.replace(patch[k], 4, pos);
    stream += bof(sheets[k].kind == 2 ? 0x0020 : 0x0010) + sheets[k].records + eof();
  }
  return stream;
}

inline std::filesystem::path write_compound(const pelto::test::TempDir& dir,
                                            const std::string& file, const std::string& stream,
                                            const char* name = "Workbook") {
  gsf_init();
  const auto path = dir / file;
  EXPECT_TRUE(write_one_stream_compound(path, stream, name)) << path;
  return path;
}

}  // namespace xlsx_engine::xls_test_book
