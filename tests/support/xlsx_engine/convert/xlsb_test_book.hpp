#pragma once
// Test-only: BIFF12 records written at test time, and a small xlsb workbook built from
// them whose formulas use defined names, other sheets, another workbook, array
// constants, a shared formula and an array formula.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine::xlsb_test_book {

inline std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
inline std::string u16(std::uint32_t v) { return le(v, 2); }
inline std::string u32(std::uint32_t v) { return le(v, 4); }
inline std::string f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return le(bits, 8);
}
// ASCII text as UTF-16 units behind a count of `count_bytes`.
inline std::string wide(std::string_view text, int count_bytes = 4) {
  std::string out = le(text.size(), count_bytes);
  for (char c : text) out += u16(static_cast<unsigned char>(c));
  return out;
}
// A record with its variable-length type and size headers.
inline std::string record(std::uint32_t type, std::string_view body = {}) {
  std::string out;
  auto varint = [&](std::uint64_t v) {
    do {
      const auto byte = static_cast<char>(v & 0x7F);
      v >>= 7;
      out.push_back(static_cast<char>(byte | (v ? 0x80 : 0)));
    } while (v);
  };
  varint(type);
  varint(body.size());
  return out + std::string(body);
}

// Reference tokens: a 32-bit row, then the column word with the relative flags on top.
inline std::string loc(std::int64_t row, std::int64_t col, bool row_rel, bool col_rel) {
  return u32(static_cast<std::uint32_t>(row)) + u16((static_cast<std::uint32_t>(col) & 0x3FFF) |
                                                    (col_rel ? 0x4000 : 0) |
                                                    (row_rel ? 0x8000 : 0));
}
inline std::string ref3d(std::uint16_t ixti, std::int64_t row, std::int64_t col, bool rel) {
  return "\x3A" + u16(ixti) + loc(row, col, rel, rel);
}
inline std::string parsed(std::string_view tokens, std::string_view extra = {}) {
  return u32(tokens.size()) + std::string(tokens) + u32(extra.size()) + std::string(extra);
}
inline std::string number_formula(std::uint32_t col, double cached, std::string_view formula) {
  return record(9, u32(col) + u32(0) + f64(cached) + u16(0) + std::string(formula));
}
inline std::string number_cell(std::uint32_t col, double v) {
  return record(5, u32(col) + u32(0) + f64(v));
}
inline std::string row_header(std::uint32_t row) {
  return record(0, u32(row) + u32(0) + u16(300) + std::string(3, '\0') + u32(1) + u32(0) + u32(5));
}
inline std::string sheet_part(std::string_view rows) {
  return record(129) + record(148, u32(0) + u32(5) + u32(0) + u32(5)) + record(145) +
         std::string(rows) + record(146) + record(130);
}
inline std::string area(std::uint32_t r1, std::uint32_t r2, std::uint32_t c1, std::uint32_t c2) {
  return "\x25" + u32(r1) + u32(r2) + u16(c1 | 0xC000) + u16(c2 | 0xC000);
}
// A formula cell that points at the shared or array formula anchored on `anchor_row`.
inline std::string exp_formula(std::uint32_t col, double cached, std::uint32_t anchor_row,
                               std::uint32_t anchor_col) {
  return number_formula(col, cached, parsed("\x01" + u32(anchor_row), u32(anchor_col)));
}

// Every entry of a package, to rebuild it with parts changed.
inline testing_package::Entries entries_of(const std::filesystem::path& package) {
  testing_package::Entries out;
  auto archive = Archive::open(package);
  EXPECT_TRUE(archive);
  for (std::size_t i = 0; archive && i < archive->entry_count(); ++i) {
    auto entry = archive->open_index(i);
    EXPECT_TRUE(entry);
    std::string bytes;
    char buffer[4096];
    while (entry) {
      auto n = entry->read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      bytes.append(buffer, *n);
    }
    out.emplace_back(*archive->entry_name(i), std::move(bytes));
  }
  return out;
}

// Sheets "Data" and "Second sheet" (A1:C1 = 10, 20, 30); the name Rate is Data!$B$2.
// Data: A1:C1 = 2, 3, 4; B2 = 0.5 and the formulas
//   A2 Rate*A1, C2 'Second sheet'!A1+SUM('Data:Second sheet'!B1:C1), D2 [1]Sheet1!A1,
//   E2 COUNTA({1,-2.5;"a",TRUE}), F2 SUMIFS(A1:C1,A1:C1,">2"), G2 IFERROR(A1/0,-1), A3:B4 A1+B$1
//   shared, D3:D4 A1:A2*2 as an array formula, A5:B5 'Second sheet'!A1*2 shared.
inline std::filesystem::path write_linked_book(const pelto::test::TempDir& dir,
                                               const std::string& file) {
  auto entries = entries_of(std::filesystem::path(PELTO_SOURCE_DIR) / "tests/fixtures/xlsb" /
                            "sheetjs_values.xlsb");
  auto bundle = [](std::uint32_t id, std::string_view rel, std::string_view name) {
    return record(156, u32(0) + u32(id) + wide(rel) + wide(name));
  };
  auto extern_sheet = [](std::uint32_t book, std::uint32_t first, std::uint32_t last) {
    return u32(book) + u32(first) + u32(last);
  };
  const std::string workbook =
      record(131) + record(153, u32(0) + u32(0) + wide("ThisWorkbook")) + record(143) +
      bundle(1, "rId1", "Data") + bundle(2, "rId2", "Second sheet") + record(144) + record(353) +
      record(357) + record(355, wide("rId9")) +
      record(362, u32(4) + extern_sheet(0, 0, 0) + extern_sheet(0, 1, 1) + extern_sheet(0, 0, 1) +
                      extern_sheet(1, 0, 0)) +
      record(354) +
      record(39, u32(0) + std::string(1, '\0') + u32(0xFFFFFFFF) + wide("Rate") +
                     parsed("\x3A" + u16(0) + loc(1, 1, false, false)) + u32(0xFFFFFFFF)) +
      record(132);
  const std::string plus = "\x03", times = "\x05", nul(1, '\0');
  const std::string data = sheet_part(
      row_header(0) + number_cell(0, 2) + number_cell(1, 3) + number_cell(2, 4) + row_header(1) +
      number_formula(
          0, 1, parsed("\x23" + u32(1) + "\x24" + loc(0, 0, true, true) + std::string(times))) +
      number_cell(1, 0.5) +
      number_formula(2, 67,
                     parsed(ref3d(1, 0, 0, true) + "\x3B" + u16(2) + u32(0) + u32(0) + u16(0xC001) +
                            u16(0xC002) + "\x22\x01" + u16(4) + plus)) +
      number_formula(3, 7, parsed(ref3d(3, 0, 0, true))) +
      number_formula(4, 4,
                     parsed("\x40" + std::string(14, '\0') + "\x22\x01" + u16(169),
                            u32(2) + u32(2) + nul + f64(1) + nul + f64(-2.5) + "\x01" +
                                wide("a", 2) + "\x02\x01")) +
      number_formula(5, 7,
                     parsed(area(0, 0, 0, 2) + area(0, 0, 0, 2) + "\x17" + wide(">2", 2) +
                            "\x22\x03" + u16(482))) +
      number_formula(6, -1,
                     parsed("\x24" + loc(0, 0, true, true) + "\x1E" + u16(0) + "\x06\x1E" + u16(1) +
                            "\x13\x41" + u16(480))) +
      row_header(2) + exp_formula(0, 5, 2, 0) +
      record(427, u32(2) + u32(3) + u32(0) + u32(1) +
                      parsed("\x2C" + u32(static_cast<std::uint32_t>(-2)) + u16(0xC000) + "\x2C" +
                             u32(0) + u16(0x4001) + plus)) +
      exp_formula(1, 7, 2, 0) + exp_formula(3, 4, 2, 3) +
      record(426, u32(2) + u32(3) + u32(3) + u32(3) + std::string(1, '\0') +
                      parsed(area(0, 1, 0, 0) + "\x1E" + u16(2) + times)) +
      row_header(3) + exp_formula(0, 4, 2, 0) + exp_formula(1, 4.5, 2, 0) +
      exp_formula(3, 2, 2, 3) + row_header(4) + exp_formula(0, 20, 4, 0) +
      record(427, u32(4) + u32(4) + u32(0) + u32(1) +
                      parsed("\x3A" + u16(1) + u32(static_cast<std::uint32_t>(-4)) + u16(0xC000) +
                             "\x1E" + u16(2) + times)) +
      exp_formula(1, 40, 4, 0));
  const std::string second =
      sheet_part(row_header(0) + number_cell(0, 10) + number_cell(1, 20) + number_cell(2, 30));
  for (auto& [name, bytes] : entries) {
    if (name == "xl/workbook.bin") bytes = workbook;
    if (name == "xl/worksheets/sheet1.bin") bytes = data;
    if (name == "xl/worksheets/sheet2.bin") bytes = second;
  }
  return testing_package::write_package(dir, file, entries);
}

}  // namespace xlsx_engine::xlsb_test_book
