// Converting an xlsb workbook whose workbook part (an input that opens with the begin-book
// record) or first worksheet part (any other input) is the input; the other parts come from a
// checked-in fixture, so mutations reach the BIFF12 records, the names and link tables, and
// the formula tokens (convert_xlsb_parts mutates all the parts at once). A conversion either
// succeeds or fails with one of the driver's messages (a damaged package that holds the
// SpreadsheetML namespace is handed to that reader), and a failed one leaves no target behind.

#include <cstdint>
#include <filesystem>
#include <string>

#include "package_support.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pelto::fuzz::Entries entries = [] {
    pelto::fuzz::silence_logging();
    return pelto::fuzz::package_entries(std::filesystem::path(PELTO_FUZZ_DIR) /
                                        "../tests/fixtures/xlsb/sheetjs_formulas.xlsb");
  }();
  if (size > (1u << 20)) return 0;
  const auto source = pelto::fuzz::scratch_dir() / "book.xlsb";
  const auto target = pelto::fuzz::scratch_dir() / "book.xlsx";
  const std::string input(pelto::fuzz::as_text(data, size));
  const std::string replaced =
      input.starts_with("\x83\x01") ? "xl/workbook.bin" : "xl/worksheets/sheet1.bin";
  auto package = entries;
  for (auto& [name, bytes] : package) {
    if (name == replaced) bytes = input;
  }
  pelto::fuzz::write_package(source, package);
  pelto::fuzz::check_conversion(target,
                                [&] { return xlsx_engine::convert_workbook(source, target); });
  return 0;
}
